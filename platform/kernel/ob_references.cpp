// Reference counting on the kernel's objects (contract in ob.h and internal/object_header.h).
#include "platform/kernel/internal/kernel_memory.h"
#include "platform/kernel/internal/object_header.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/ob.h"
#include "platform/kernel/pool.h"

#include <atomic>
#include <new>

namespace platform::ob {
namespace {

constexpr ULONG kLiveMagic = 0x4F626A31; // "1jbO": a live object
constexpr ULONG kDeadMagic = 0x44656164; // a destroyed one

// Sits directly in front of the body. The alignment pads the size to a multiple of 16, so the body
// is as well aligned as the block: with 8-byte pointers the fields take 24 bytes, padded to 32.
struct alignas(16) Header {
    ULONG magic;
    ULONG poolTag;
    std::atomic<LONG> references;
    const ObjectType* type;
};
static_assert(sizeof(Header) % 16 == 0);

// Steps back from the body to its header. Null, an address outside the kernel arena and a header
// without the live magic all give null, so callers must test the result.
Header* HeaderOf(const void* body) {
    if (!body)
        return nullptr;
    auto* h = reinterpret_cast<Header*>(const_cast<char*>(static_cast<const char*>(body)) - sizeof(Header));
    // Only pool blocks can be objects; anything outside the kernel arena is not read.
    if (!platform::kmem::IsKernelAddress(h, sizeof(Header)))
        return nullptr;
    // Pairs with the release store in CreateObject: whoever sees the live magic also sees the type
    // and the first count.
    if (std::atomic_ref<ULONG>(h->magic).load(std::memory_order_acquire) != kLiveMagic)
        return nullptr;
    return h;
}

} // namespace

// The caller owns the first reference and gets a zeroed body, or null when the pool has no memory.
void* CreateObject(const ObjectType* type, std::size_t bodySize, ULONG poolTag) {
    void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(Header) + bodySize, poolTag);
    if (!block)
        return nullptr;
    std::memset(block, 0, sizeof(Header) + bodySize);
    auto* h = new (block) Header{};
    h->poolTag = poolTag;
    h->type = type;
    h->references.store(1, std::memory_order_relaxed);
    // Stored last, since HeaderOf accepts the object from here on.
    std::atomic_ref<ULONG>(h->magic).store(kLiveMagic, std::memory_order_release);
    return h + 1;
}

const ObjectType* TypeOf(const void* body) {
    Header* h = HeaderOf(body);
    return h ? h->type : nullptr;
}

// A snapshot that other threads may change at once; 0 when body is not a live object.
LONG ReferenceCount(const void* body) {
    Header* h = HeaderOf(body);
    return h ? h->references.load(std::memory_order_acquire) : 0;
}

} // namespace platform::ob

using platform::ob::Header;

namespace {

// The head of a live object, or null after reporting a bad call.
Header* Checked(const char* call, PVOID object) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        platform::VerifierFail(call, "called at IRQL %u", KeGetCurrentIrql());
    Header* h = platform::ob::HeaderOf(object);
    if (!h)
        platform::VerifierFail(call, "%p is not a live object", object);
    return h;
}

const char* NameOf(const Header* h) {
    return h->type ? h->type->name : "object";
}

} // namespace

void ObReferenceObject(PVOID object) {
    Header* h = Checked("ObReferenceObject", object);
    // fetch_add answers the count before the increment, so 0 or less means destruction had already
    // begun.
    if (h && h->references.fetch_add(1, std::memory_order_relaxed) <= 0)
        platform::VerifierFail("ObReferenceObject", "%p (%s) referenced after its last reference went",
                               object, NameOf(h));
}

void ObDereferenceObject(PVOID object) {
    Header* h = Checked("ObDereferenceObject", object);
    if (!h)
        return;
    // The new count: 1 becomes 0 and destroys, 0 becomes -1 and is reported. Acquire-release
    // ordering lets the destroying thread see what other holders wrote before their release.
    LONG after = h->references.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (after < 0) {
        platform::VerifierFail("ObDereferenceObject", "%p (%s) dereferenced more often than referenced",
                               object, NameOf(h));
    } else if (after == 0) {
        // Runs while the magic is still live, so TypeOf still works on the body inside the
        // callback.
        if (h->type && h->type->destroy)
            h->type->destroy(object);
        std::atomic_ref<ULONG>(h->magic).store(platform::ob::kDeadMagic, std::memory_order_release);
        // Copied out because the header's lifetime ends before the free needs the tag.
        ULONG tag = h->poolTag;
        h->~Header();
        ExFreePoolWithTag(h, tag);
    }
}

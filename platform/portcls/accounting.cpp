// Port Class's live counts (internal/accounting.h) and the base of its objects (internal/object.h).
#include "platform/portcls/internal/accounting.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/portcls/internal/object.h"

#include <atomic>

namespace platform::portcls {
namespace {

// Indexed by the enum's numeric value; Counted::Count only sizes the array and is not a valid
// index.
std::atomic<LONG> g_live[static_cast<ULONG>(Counted::Count)];

void Reset() {
    for (auto& count : g_live)
        count.store(0, std::memory_order_relaxed);
}

// Initialized for its side effect: Reset is registered during static initialization, as both
// callbacks of the hook.
const bool g_registered = [] {
    platform::RegisterMachineHook({"Port Class accounting", 420, &Reset, &Reset});
    return true;
}();

} // namespace

void CountUp(Counted what) {
    // Relaxed order suffices: the counter is atomic by itself and publishes no other data.
    g_live[static_cast<ULONG>(what)].fetch_add(1, std::memory_order_relaxed);
}

void CountDown(Counted what) {
    g_live[static_cast<ULONG>(what)].fetch_sub(1, std::memory_order_relaxed);
}

LONG Live(Counted what) {
    return g_live[static_cast<ULONG>(what)].load(std::memory_order_relaxed);
}

ULONG Object::ReleaseObject() {
    const LONG count = InterlockedDecrement(&references_);
    // A count of 1 drops to 0 and frees below; a further release gives -1 and must not destroy
    // again.
    if (count < 0) {
        platform::VerifierFail("Release", "a Port Class object at %p was released more often than referenced",
                               static_cast<void*>(this));
        return 0;
    }
    if (count == 0) {
        // Copied out first, because the destructor ends the fields' lifetime. The block's address
        // can differ from this: in DmaChannel, IDmaChannel is the first base.
        void* memory = allocation_;
        const ULONG tag = tag_;
        // Virtual, so the derived destructor gives back its resources before the memory goes.
        this->~Object();
        ExFreePoolWithTag(memory, tag);
    }
    return static_cast<ULONG>(count);
}

} // namespace platform::portcls

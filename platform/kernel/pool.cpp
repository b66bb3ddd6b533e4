// Pool memory. Every block takes whole pages of the kernel arena followed by an inaccessible guard page:
// a block of a page or more starts on its first page; a smaller one ends on its page's last 16-byte
// boundary at or after its end, so that an overrun past the 16-byte slack faults at once. A freed block's
// pages are made inaccessible and their memory given back at once; its address range stays in a FIFO
// quarantine for a while before it is reused, so that a use after free faults and a second free is
// recognised. Every live block is accounted under its tag; injected failures make an allocation return
// null.
#include "platform/kernel/pool.h"

#include "platform/kernel/internal/dpc_queue.h"
#include "platform/kernel/internal/kernel_arena.h"
#include "platform/kernel/internal/kernel_memory.h"
#include "platform/kernel/internal/pool_accounting.h"
#include "platform/kernel/internal/timer_queue.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/ke.h"

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace {

using platform::karena::kPageSize;

// Quarantine limits: freed ranges are reused once more than this many are waiting, or once they hold
// more than this much address space.
constexpr std::size_t kQuarantineBlocks = 8192;
constexpr std::size_t kQuarantinePages = (1u << 30) / kPageSize; // 1 GiB of address space
// The largest block the pool hands out (bytes).
constexpr SIZE_T kMaxBlock = SIZE_T{1} << 32;

struct Block {
    void* firstPage;
    std::size_t pages; // data pages, the guard page not counted
    SIZE_T bytes;      // as requested
    ULONG tag;
    bool paged;
};

struct Freed {
    std::uintptr_t address; // as the block's owner saw it
    void* firstPage;
    std::size_t pages; // data pages plus the guard page
    ULONG tag;
};

struct TagTotals {
    std::uint64_t allocations = 0;
    std::uint64_t bytes = 0;
};

std::mutex g_mutex;                                  // guards everything below
std::unordered_map<std::uintptr_t, Block> g_blocks;  // live blocks by address
std::deque<Freed> g_quarantine;                      // oldest first
std::unordered_map<std::uintptr_t, ULONG> g_freedAt; // quarantined addresses -> tag
std::size_t g_quarantinePages = 0;
std::map<ULONG, TagTotals> g_byTag;
std::uint64_t g_failCountdown = 0; // 0: off; 1: the next allocation fails
std::set<ULONG> g_failTags;

std::string TagText(ULONG tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

// g_mutex held.
void LeaveQuarantine() {
    while (!g_quarantine.empty() &&
           (g_quarantine.size() > kQuarantineBlocks || g_quarantinePages > kQuarantinePages)) {
        const Freed f = g_quarantine.front();
        g_quarantine.pop_front();
        g_quarantinePages -= f.pages;
        auto it = g_freedAt.find(f.address);
        if (it != g_freedAt.end())
            g_freedAt.erase(it);
        platform::karena::UnreservePages(f.firstPage, f.pages);
    }
}

PVOID Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const char* call) {
    const bool paged = (type & 1) != 0;
    const KIRQL irql = KeGetCurrentIrql();
    if (paged && irql > APC_LEVEL)
        platform::VerifierFail(call, "allocates paged pool at IRQL %u, above APC_LEVEL", irql);
    else if (irql > DISPATCH_LEVEL)
        platform::VerifierFail(call, "allocates at IRQL %u, above DISPATCH_LEVEL", irql);
    if (bytes > kMaxBlock)
        return nullptr;
    std::lock_guard lock(g_mutex);
    if (g_failCountdown != 0 && --g_failCountdown == 0)
        return nullptr;
    if (g_failTags.count(tag) != 0)
        return nullptr;
    const SIZE_T size = bytes == 0 ? 1 : bytes;
    const std::size_t pages = (size + kPageSize - 1) / kPageSize;
    void* first = platform::karena::ReservePages(pages + 1);
    if (first == nullptr)
        return nullptr;
    if (!platform::karena::Commit(first, pages)) {
        platform::karena::UnreservePages(first, pages + 1);
        return nullptr;
    }
    auto* base = static_cast<unsigned char*>(first);
    unsigned char* p = size >= kPageSize ? base : base + kPageSize - ((size + 15) & ~SIZE_T{15});
    g_blocks.emplace(reinterpret_cast<std::uintptr_t>(p), Block{first, pages, bytes, tag, paged});
    TagTotals& t = g_byTag[tag];
    ++t.allocations;
    t.bytes += bytes;
    return p;
}

void Free(PVOID p, const ULONG* tag, const char* call) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        platform::VerifierFail(call, "called at IRQL %u, above DISPATCH_LEVEL", KeGetCurrentIrql());
    if (p == nullptr) {
        platform::VerifierFail(call, "frees a null pointer");
        return;
    }
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    std::lock_guard lock(g_mutex);
    auto it = g_blocks.find(at);
    if (it == g_blocks.end()) {
        auto freed = g_freedAt.find(at);
        if (freed != g_freedAt.end())
            platform::VerifierFail(call, "frees %p (tag '%s') a second time", p,
                                   TagText(freed->second).c_str());
        else if (platform::kmem::IsKernelAddress(p, 1))
            platform::VerifierFail(call, "frees %p, which is not the start of a pool block", p);
        else
            platform::VerifierFail(call, "frees %p, which is not pool memory", p);
        return;
    }
    const Block b = it->second;
    if (tag != nullptr && *tag != b.tag)
        platform::VerifierFail(call, "frees %p with tag '%s'; it was allocated with tag '%s'", p,
                               TagText(*tag).c_str(), TagText(b.tag).c_str());
    platform::timers::ForgetArmedIn(b.firstPage, b.pages * kPageSize, call);
    platform::dpc::ForgetQueuedIn(b.firstPage, b.pages * kPageSize, call);
    g_blocks.erase(it);
    TagTotals& t = g_byTag[b.tag];
    --t.allocations;
    t.bytes -= b.bytes;
    if (t.allocations == 0)
        g_byTag.erase(b.tag);
    platform::karena::Decommit(b.firstPage, b.pages);
    g_quarantine.push_back(Freed{at, b.firstPage, b.pages + 1, b.tag});
    g_quarantinePages += b.pages + 1;
    g_freedAt[at] = b.tag;
    LeaveQuarantine();
}

} // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
    return Allocate(type, bytes, tag, "ExAllocatePoolWithTag");
}

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes) {
    return Allocate(type, bytes, UNTAGGED_POOL_TAG, "ExAllocatePool");
}

void ExFreePoolWithTag(PVOID p, ULONG tag) {
    Free(p, &tag, "ExFreePoolWithTag");
}

void ExFreePool(PVOID p) {
    Free(p, nullptr, "ExFreePool");
}

namespace platform::pool {

std::vector<TagUsage> Outstanding() {
    std::lock_guard lock(g_mutex);
    std::vector<TagUsage> out;
    for (const auto& [tag, t] : g_byTag)
        out.push_back({TagText(tag), t.allocations, t.bytes});
    return out;
}

std::uint64_t OutstandingBytes() {
    std::lock_guard lock(g_mutex);
    std::uint64_t total = 0;
    for (const auto& [tag, t] : g_byTag)
        total += t.bytes;
    return total;
}

std::string Report() {
    std::lock_guard lock(g_mutex);
    if (g_blocks.empty())
        return {};
    std::uint64_t bytes = 0;
    for (const auto& [tag, t] : g_byTag)
        bytes += t.bytes;
    char line[160];
    std::snprintf(line, sizeof line, "pool: %zu block(s), %llu byte(s) outstanding\n", g_blocks.size(),
                  static_cast<unsigned long long>(bytes));
    std::string out = line;
    // Blocks by tag, then address, at most a few per tag.
    std::map<ULONG, std::map<std::uintptr_t, const Block*>> byTag;
    for (const auto& [address, b] : g_blocks)
        byTag[b.tag][address] = &b;
    constexpr std::size_t kListed = 8;
    for (const auto& [tag, blocks] : byTag) {
        const TagTotals& t = g_byTag[tag];
        std::snprintf(line, sizeof line, "  '%s': %llu block(s), %llu byte(s)\n", TagText(tag).c_str(),
                      static_cast<unsigned long long>(t.allocations),
                      static_cast<unsigned long long>(t.bytes));
        out += line;
        std::size_t n = 0;
        for (const auto& [address, b] : blocks) {
            if (n++ == kListed) {
                out += "    ...\n";
                break;
            }
            std::snprintf(line, sizeof line, "    %p %llu byte(s) %s\n", reinterpret_cast<void*>(address),
                          static_cast<unsigned long long>(b->bytes), b->paged ? "paged" : "nonpaged");
            out += line;
        }
    }
    return out;
}

void FailNthAllocation(std::uint64_t n) {
    std::lock_guard lock(g_mutex);
    g_failCountdown = n;
}

void FailTag(std::uint32_t tag) {
    std::lock_guard lock(g_mutex);
    g_failTags.insert(tag);
}

void ClearFaults() {
    std::lock_guard lock(g_mutex);
    g_failCountdown = 0;
    g_failTags.clear();
}

void Boot() {
    std::lock_guard lock(g_mutex);
    for (const auto& [address, b] : g_blocks) {
        platform::karena::Decommit(b.firstPage, b.pages);
        platform::karena::UnreservePages(b.firstPage, b.pages + 1);
    }
    g_blocks.clear();
    for (const Freed& f : g_quarantine)
        platform::karena::UnreservePages(f.firstPage, f.pages);
    g_quarantine.clear();
    g_freedAt.clear();
    g_quarantinePages = 0;
    g_byTag.clear();
    g_failCountdown = 0;
    g_failTags.clear();
}

} // namespace platform::pool

// The user ranges of processes and the pages a process allocates for itself. Every user process owns
// one range of reserved address space (inaccessible where nothing is mapped); user views of MDLs
// (mdl.cpp) and the process's own allocations are placed in it next-fit, so that a new placement does
// not reuse the address of one withdrawn just before. The machine's index of ranges (base -> owner) is
// an ordered map: finding the owner of an address takes logarithmic time whatever the number of
// processes.
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/internal/verifier.h"

#include <cstring>
#include <sys/mman.h>

namespace platform::process {
namespace {

constexpr std::size_t kPage = PAGE_SIZE;

struct Range {
    std::size_t bytes;
    PEPROCESS process;
};
std::mutex g_rangeLock;                   // guards g_ranges
std::map<std::uintptr_t, Range> g_ranges; // base -> range of a process not yet reaped

int ProtectionOf(PageAccess access) {
    switch (access) {
    case PageAccess::ReadWrite:
        return PROT_READ | PROT_WRITE;
    case PageAccess::ReadOnly:
        return PROT_READ;
    case PageAccess::NoAccess:
        break;
    }
    return PROT_NONE;
}

// The allocation of s whose pages hold address, or end(). s->lock held.
std::map<std::uintptr_t, AllocationRecord>::const_iterator AllocationAt(const ProcessState* s,
                                                                        std::uintptr_t address) {
    auto it = s->allocations.upper_bound(address);
    if (it == s->allocations.begin())
        return s->allocations.end();
    --it;
    return address < it->first + it->second.pages * kPage ? it : s->allocations.end();
}

// The end of whatever placed pages overlap [start, start + bytes) in map (0 when none). s->lock held.
template <class Map>
std::uintptr_t OverlapEnd(const Map& map, std::uintptr_t start, std::size_t bytes) {
    auto next = map.lower_bound(start);
    if (next != map.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second.pages * kPage > start)
            return prev->first + prev->second.pages * kPage;
    }
    if (next != map.end() && next->first < start + bytes)
        return next->first + next->second.pages * kPage;
    return 0;
}

} // namespace

bool ReserveUserRange(PEPROCESS process) {
    ProcessState* s = process->state;
    void* range =
        mmap(nullptr, kUserRangeBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED)
        return false;
    const auto base = reinterpret_cast<std::uintptr_t>(range);
    {
        std::lock_guard lock(s->lock);
        s->rangeBase = base;
        s->rangeBytes = kUserRangeBytes;
    }
    std::lock_guard lock(g_rangeLock);
    g_ranges[base] = Range{kUserRangeBytes, process};
    return true;
}

void ReleaseUserRange(PEPROCESS process) {
    ProcessState* s = process->state;
    std::uintptr_t base = 0;
    std::size_t bytes = 0;
    {
        std::lock_guard lock(s->lock);
        base = s->rangeBase;
        bytes = s->rangeBytes;
        s->rangeBase = 0;
        s->rangeBytes = 0;
        s->allocations.clear();
    }
    if (base == 0)
        return;
    {
        std::lock_guard lock(g_rangeLock);
        g_ranges.erase(base);
    }
    munmap(reinterpret_cast<void*>(base), bytes);
}

PEPROCESS UserRangeOwner(std::uintptr_t address) {
    std::lock_guard lock(g_rangeLock);
    auto it = g_ranges.upper_bound(address);
    if (it == g_ranges.begin())
        return nullptr;
    --it;
    return address < it->first + it->second.bytes ? it->second.process : nullptr;
}

bool PlacePages(ProcessState* s, std::size_t pages, std::uintptr_t* base) {
    const std::size_t bytes = pages * kPage;
    if (s->rangeBase == 0 || bytes == 0 || bytes > s->rangeBytes)
        return false;
    // Two passes: from the cursor to the end, then from the start of the range.
    for (int pass = 0; pass < 2; ++pass) {
        std::size_t at = pass == 0 ? s->cursor : 0;
        while (at + bytes <= s->rangeBytes) {
            const std::uintptr_t start = s->rangeBase + at;
            std::uintptr_t end = OverlapEnd(s->views, start, bytes);
            if (end == 0)
                end = OverlapEnd(s->allocations, start, bytes);
            if (end != 0) {
                at = end - s->rangeBase;
                continue;
            }
            *base = start;
            s->cursor = at + bytes;
            return true;
        }
    }
    return false;
}

void UnmapPages(std::uintptr_t base, std::size_t pages) {
    mmap(reinterpret_cast<void*>(base), pages * kPage, PROT_NONE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

void* AllocatePages(PEPROCESS process, std::size_t bytes, PageAccess access) {
    ProcessState* s = StateOf(process, "AllocatePages");
    if (!s || s->system || bytes == 0)
        return nullptr;
    const std::size_t pages = (bytes + kPage - 1) / kPage;
    std::lock_guard lock(s->lock);
    std::uintptr_t base = 0;
    if (s->exited || !PlacePages(s, pages, &base))
        return nullptr;
    // Fresh anonymous pages are zeroed.
    if (mmap(reinterpret_cast<void*>(base), pages * kPage, ProtectionOf(access),
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
        UnmapPages(base, pages);
        return nullptr;
    }
    s->allocations.emplace(base, AllocationRecord{pages, std::vector<PageAccess>(pages, access)});
    return reinterpret_cast<void*>(base);
}

bool FreePages(PEPROCESS process, void* base) {
    ProcessState* s = StateOf(process, "FreePages");
    if (!s)
        return false;
    std::lock_guard lock(s->lock);
    auto it = s->allocations.find(reinterpret_cast<std::uintptr_t>(base));
    if (it == s->allocations.end())
        return false;
    UnmapPages(it->first, it->second.pages);
    s->allocations.erase(it);
    return true;
}

bool ProtectPages(PEPROCESS process, void* address, std::size_t bytes, PageAccess access) {
    ProcessState* s = StateOf(process, "ProtectPages");
    if (!s || bytes == 0)
        return false;
    const auto start = reinterpret_cast<std::uintptr_t>(address) & ~(kPage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(address) + bytes + kPage - 1) & ~(kPage - 1);
    std::lock_guard lock(s->lock);
    auto it = AllocationAt(s, start);
    if (it == s->allocations.end() || end > it->first + it->second.pages * kPage)
        return false;
    if (mprotect(reinterpret_cast<void*>(start), end - start, ProtectionOf(access)) != 0)
        return false;
    auto& record = s->allocations.find(it->first)->second;
    for (std::uintptr_t page = start; page < end; page += kPage)
        record.access[(page - it->first) / kPage] = access;
    return true;
}

PageAccess AccessInRange(const ProcessState* s, std::uintptr_t address) {
    auto view = s->views.upper_bound(address);
    if (view != s->views.begin()) {
        --view;
        if (address < view->first + view->second.pages * kPage)
            return PageAccess::ReadWrite;
    }
    auto it = AllocationAt(s, address);
    if (it == s->allocations.end())
        return PageAccess::NoAccess;
    return it->second.access[(address - it->first) / kPage];
}

} // namespace platform::process

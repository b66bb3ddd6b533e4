// The kernel arena: one range of address space, reserved once per OS process and backed by a memory
// file (memfd) mapped shared, so that a page of pool memory can be mapped a second time (a user view)
// through the file. Address space is handed out in page ranges: first from the ranges given back
// (best fit, neighbours merged), else from the untouched top of the arena.
#include "platform/kernel/internal/kernel_arena.h"
#include "platform/kernel/internal/kernel_memory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace {

// Sizes of address space to try, largest first (a sanitizer may not grant the largest).
constexpr std::uint64_t kArenaSizes[] = {8ull << 30, 4ull << 30, 2ull << 30, 1ull << 30};

struct Arena {
    int fd = -1;
    std::uintptr_t base = 0;
    std::uintptr_t size = 0;
};

Arena g_arena; // set once, read without a lock afterwards
std::once_flag g_once;

std::mutex g_mutex;       // guards g_top, g_freeByStart, g_freeBySize
std::uintptr_t g_top = 0; // pages below it have been handed out at least once (offset in bytes)
std::map<std::uintptr_t, std::size_t> g_freeByStart;           // start -> pages
std::set<std::pair<std::size_t, std::uintptr_t>> g_freeBySize; // (pages, start)

void Create() {
    const int fd = memfd_create("veska-kernel-arena", MFD_CLOEXEC);
    if (fd < 0) {
        std::perror("kernel arena: memfd_create");
        std::abort();
    }
    for (std::uint64_t size : kArenaSizes) {
        if (ftruncate(fd, static_cast<off_t>(size)) != 0)
            continue;
        void* p = mmap(nullptr, size, PROT_NONE, MAP_SHARED | MAP_NORESERVE, fd, 0);
        if (p == MAP_FAILED)
            continue;
        g_arena.fd = fd;
        g_arena.base = reinterpret_cast<std::uintptr_t>(p);
        g_arena.size = size;
        return;
    }
    std::perror("kernel arena: cannot reserve address space");
    std::abort();
}

const Arena& TheArena() {
    std::call_once(g_once, Create);
    return g_arena;
}

void AddFree(std::uintptr_t start, std::size_t pages) {
    g_freeByStart.emplace(start, pages);
    g_freeBySize.emplace(pages, start);
}

void RemoveFree(std::map<std::uintptr_t, std::size_t>::iterator it) {
    g_freeBySize.erase({it->second, it->first});
    g_freeByStart.erase(it);
}

} // namespace

namespace platform::karena {

void* ReservePages(std::size_t pages) {
    const Arena& a = TheArena();
    std::lock_guard lock(g_mutex);
    auto best = g_freeBySize.lower_bound({pages, 0});
    if (best != g_freeBySize.end()) {
        const auto [have, start] = *best;
        RemoveFree(g_freeByStart.find(start));
        if (have > pages)
            AddFree(start + pages * kPageSize, have - pages);
        return reinterpret_cast<void*>(start);
    }
    if (pages > (a.size - g_top) / kPageSize)
        return nullptr;
    const std::uintptr_t start = a.base + g_top;
    g_top += pages * kPageSize;
    return reinterpret_cast<void*>(start);
}

void UnreservePages(void* start, std::size_t pages) {
    std::uintptr_t s = reinterpret_cast<std::uintptr_t>(start);
    std::lock_guard lock(g_mutex);
    auto next = g_freeByStart.lower_bound(s);
    if (next != g_freeByStart.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second * kPageSize == s) {
            s = prev->first;
            pages += prev->second;
            RemoveFree(prev);
        }
    }
    next = g_freeByStart.lower_bound(s);
    if (next != g_freeByStart.end() && s + pages * kPageSize == next->first) {
        pages += next->second;
        RemoveFree(next);
    }
    AddFree(s, pages);
}

bool Commit(void* start, std::size_t pages) {
    return mprotect(start, pages * kPageSize, PROT_READ | PROT_WRITE) == 0;
}

void Decommit(void* start, std::size_t pages) {
    const Arena& a = TheArena();
    mprotect(start, pages * kPageSize, PROT_NONE);
    const auto offset = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(start) - a.base);
    fallocate(a.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset,
              static_cast<off_t>(pages * kPageSize));
}

} // namespace platform::karena

namespace platform::kmem {

bool IsKernelAddress(const void* p, std::size_t length) {
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    if (start == 0 || start + length < start)
        return true;
    const Arena& a = TheArena();
    const std::uintptr_t end = start + (length == 0 ? 1 : length);
    return start < a.base + a.size && end > a.base;
}

bool FindBacking(const void* p, int* fd, std::uint64_t* offset) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const Arena& a = TheArena();
    if (at < a.base || at >= a.base + a.size)
        return false;
    *fd = a.fd;
    *offset = (at - a.base) & ~static_cast<std::uint64_t>(karena::kPageSize - 1);
    return true;
}

} // namespace platform::kmem

// The process heap (contract in heap.h): first fit over chunks of the process's own pages, with the
// allocator's records kept apart from the blocks (so that a program overrunning a block cannot break
// the heap). Free blocks that touch merge.
#include "platform/win32/heap.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/process.h"
#include "platform/win32/last_error.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Serves allocations by cutting blocks from page chunks and tracking them by address in two maps.
// A call first matches its handle against the calling process's heap under g_lock, then works on
// the maps under that heap's own lock. HeapAlloc moves a range from free to used, adding a chunk
// when nothing fits; HeapFree moves it back through Release, which merges neighbours. The Local
// calls are thin wrappers that choose their own error codes.
constexpr std::size_t kAlignment = 16;
constexpr std::size_t kChunkBytes = 64 * 1024;

// The address of this record is the HANDLE programs hold, so it must not move while the heap is in
// use. A range handed out is in used, and the remainder of its chunk is in free.
struct Heap {
    PEPROCESS process;
    std::mutex lock;                            // guards the two maps
    std::map<std::uintptr_t, std::size_t> free; // block -> bytes
    std::map<std::uintptr_t, std::size_t> used; // block -> bytes
};

std::mutex g_lock;                                  // guards g_heaps
std::map<PEPROCESS, std::unique_ptr<Heap>> g_heaps; // the heaps made since boot

void Boot() {
    std::lock_guard lock(g_lock);
    g_heaps.clear();
}

struct RegisterHook {
    RegisterHook() { platform::RegisterMachineHook({"process heaps", 505, &Boot, nullptr}); }
} g_hook;

// The heap of the calling process, made on first use; null in the system process.
Heap* CurrentHeap() {
    PEPROCESS process = PsGetCurrentProcess();
    if (process == nullptr || process->state == nullptr || process->state->system)
        return nullptr;
    std::lock_guard lock(g_lock);
    std::unique_ptr<Heap>& heap = g_heaps[process];
    if (!heap) {
        heap = std::make_unique<Heap>();
        heap->process = process;
    }
    return heap.get();
}

// The handle is only compared with the caller's own heap and not dereferenced, so a stray value or
// another process's heap yields null.
Heap* HeapOf(HANDLE handle) {
    Heap* heap = CurrentHeap();
    return heap != nullptr && reinterpret_cast<HANDLE>(heap) == handle ? heap : nullptr;
}

// Needs h->lock held and a range that is not in free. With 0x1000 (32 bytes) and 0x1030 (16) free,
// releasing 16 bytes at 0x1020 first absorbs the upper block, then grows the lower one to 64
// bytes.
void Release(Heap* h, std::uintptr_t block, std::size_t bytes) {
    auto next = h->free.find(block + bytes);
    if (next != h->free.end()) {
        bytes += next->second;
        h->free.erase(next);
    }
    // The entry just before this position is the nearest free block below, the only one that can
    // end at block.
    auto it = h->free.lower_bound(block);
    if (it != h->free.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second == block) {
            prev->second += bytes;
            return;
        }
    }
    h->free.emplace(block, bytes);
}

} // namespace

HANDLE GetProcessHeap() {
    return reinterpret_cast<HANDLE>(CurrentHeap());
}

LPVOID HeapAlloc(HANDLE handle, DWORD flags, SIZE_T requested) {
    Heap* h = HeapOf(handle);
    if (h == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Rounds up to a multiple of 16, so splitting keeps later blocks aligned: 20 becomes 32, and 0
    // becomes 16, which gives an empty request an address of its own.
    const std::size_t bytes = requested == 0 ? kAlignment : (requested + kAlignment - 1) & ~(kAlignment - 1);
    std::lock_guard lock(h->lock);
    auto fit = h->free.begin();
    while (fit != h->free.end() && fit->second < bytes)
        ++fit;
    if (fit == h->free.end()) {
        const std::size_t chunk = bytes > kChunkBytes ? bytes : kChunkBytes;
        void* pages =
            platform::process::AllocatePages(h->process, chunk, platform::process::PageAccess::ReadWrite);
        if (pages == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        // Going through Release lets the chunk join a free neighbour, so the block that fits may
        // start below pages. That is why the search starts again; it needs no end test because the
        // chunk holds at least bytes.
        Release(h, reinterpret_cast<std::uintptr_t>(pages), chunk);
        fit = h->free.begin();
        while (fit->second < bytes)
            ++fit;
    }
    // Both values are read before the erase, which invalidates fit.
    const std::uintptr_t block = fit->first;
    const std::size_t rest = fit->second - bytes;
    h->free.erase(fit);
    if (rest != 0)
        h->free.emplace(block + bytes, rest);
    h->used.emplace(block, bytes);
    if (flags & HEAP_ZERO_MEMORY)
        std::memset(reinterpret_cast<void*>(block), 0, bytes);
    return reinterpret_cast<LPVOID>(block);
}

BOOL HeapFree(HANDLE handle, DWORD, LPVOID block) {
    Heap* h = HeapOf(handle);
    if (h == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (block == nullptr)
        return TRUE;
    std::lock_guard lock(h->lock);
    auto it = h->used.find(reinterpret_cast<std::uintptr_t>(block));
    if (it == h->used.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Release(h, it->first, it->second);
    h->used.erase(it);
    return TRUE;
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    HANDLE heap = GetProcessHeap();
    if (heap == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return HeapAlloc(heap, (flags & LMEM_ZEROINIT) != 0 ? HEAP_ZERO_MEMORY : 0, bytes);
}

HLOCAL LocalFree(HLOCAL block) {
    if (block == nullptr)
        return nullptr;
    HANDLE heap = GetProcessHeap();
    // The last error that HeapFree set is replaced, so callers of LocalFree see one code for both
    // failures.
    if (heap == nullptr || !HeapFree(heap, 0, block)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return block;
    }
    return nullptr;
}

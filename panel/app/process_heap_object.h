// A base for the panel's objects whose fields the kernel reads or writes through their addresses (an
// OVERLAPPED record, a settings record a request points at, report buffers): new and delete place them
// on the panel process's heap, which is the process's own memory, where the host's heap is not.
#pragma once

#include "platform/win32/heap.h"

#include <cstddef>
#include <new>

class ProcessHeapObject {
public:
    static void* operator new(std::size_t bytes) {
        void* block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
        if (block == nullptr)
            throw std::bad_alloc();
        return block;
    }
    static void operator delete(void* block) noexcept { HeapFree(GetProcessHeap(), 0, block); }
};

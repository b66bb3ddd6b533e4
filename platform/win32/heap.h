// The process heap: memory of the calling simulated process for the blocks a program allocates and may
// hand to the kernel (a record a request points at, an object whose fields a driver writes). It lives on
// the process's own pages, so the kernel's user-memory checks accept it, as they refuse the host's heap.
// A process has one heap; its memory goes when the process is reaped.
#pragma once

#include "platform/win32/win_types.h"

inline constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;

// The calling process's heap (null in the system process).
HANDLE GetProcessHeap();
// bytes of the heap (16-byte aligned), zeroed with HEAP_ZERO_MEMORY; null when the heap is not the
// calling process's or its memory is out. A request of 0 bytes answers a block of its own.
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
// FALSE for a block that is not one of the heap's (freed already, or never allocated there); a null
// block is harmless (TRUE).
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block);

// Local memory: blocks of the same heap, for the calls that hand the program a block to release with
// LocalFree (CommandLineToArgvW). Only fixed blocks exist: the handle is the block's address.
using HLOCAL = void*;
inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
// Null, with the last error, when the process has no heap or its memory is out.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Null on success (a null block included); the block itself, with ERROR_INVALID_HANDLE, when it is not
// a live block of the calling process's heap.
HLOCAL LocalFree(HLOCAL block);

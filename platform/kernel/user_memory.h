// User addresses. A process's user memory is exactly what the process layer gave it: its user range
// (the user views mapped there and the pages it allocated for itself, as it protected them) and the
// stack of each thread bound to it, above the frame where that thread entered the kernel. Everything
// else is not a user address of the current process: null, a range that wraps, pool memory, a driver
// image's data, a kernel thread's stack or a driver's own locals, the host's heap, another process's
// memory. The system process has no user addresses.
//
// There are no exceptions, so the checks and copies answer a status instead of raising one, and they
// never fault: an address outside the caller's user memory, or a page that does not allow the access,
// gives STATUS_ACCESS_VIOLATION. Kernel code calls CopyFromUser/CopyToUser where the platform it was
// written for would access user memory under exception protection.
//
// IRQL: <= APC_LEVEL for all of them.
#pragma once

#include "platform/kernel/nt_types.h"

inline constexpr NTSTATUS STATUS_DATATYPE_MISALIGNMENT = NtStatus(0x80000002);

// Checks that [address, address + length) is user memory of the current process that can be read
// (written: every page writable, so a read-only or guard page is refused before any work is done),
// aligned to `alignment` (1, 2, 4, 8 or 16). Length 0 checks nothing and succeeds.
//   STATUS_DATATYPE_MISALIGNMENT   address is not aligned
//   STATUS_ACCESS_VIOLATION        outside the caller's user memory, or a page without that access
NTSTATUS ProbeForRead(const volatile void* address, SIZE_T length, ULONG alignment);
NTSTATUS ProbeForWrite(volatile void* address, SIZE_T length, ULONG alignment);

// Copies n bytes between user memory of the current process and kernel memory. STATUS_SUCCESS, or
// STATUS_ACCESS_VIOLATION (then CopyToUser has written nothing unless the range lost its pages while
// it was being written, and CopyFromUser's destination holds no promise).
NTSTATUS CopyFromUser(void* destination, const void* userSource, SIZE_T n);
NTSTATUS CopyToUser(void* userDestination, const void* source, SIZE_T n);

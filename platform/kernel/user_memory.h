// User addresses. Every process has its own user address space: an address is a user address of the
// current process unless it is null, lies in the kernel's range (pool memory), lies in another
// process's view range, or its range wraps. The system process has no user addresses.
//
// There are no exceptions, so the checks and copies answer a status instead of raising one, and they
// never fault: an address outside the caller's user space, or a page that is not mapped, gives
// STATUS_ACCESS_VIOLATION. Kernel code calls CopyFromUser/CopyToUser where the platform it was written
// for would access user memory under exception protection. Pages of simulated user memory are always
// writable when they are mapped.
//
// IRQL: <= APC_LEVEL for all of them.
#pragma once

#include "platform/kernel/nt_types.h"

inline constexpr NTSTATUS STATUS_DATATYPE_MISALIGNMENT = NtStatus(0x80000002);

// Checks that [address, address + length) is user memory of the current process that can be read
// (written), aligned to `alignment` (1, 2, 4, 8 or 16). Length 0 checks nothing and succeeds.
//   STATUS_DATATYPE_MISALIGNMENT   address is not aligned
//   STATUS_ACCESS_VIOLATION        outside the caller's user space, or not mapped
NTSTATUS ProbeForRead(const volatile void* address, SIZE_T length, ULONG alignment);
NTSTATUS ProbeForWrite(volatile void* address, SIZE_T length, ULONG alignment);

// Copies n bytes between user memory of the current process and kernel memory. STATUS_SUCCESS, or
// STATUS_ACCESS_VIOLATION (then CopyToUser has written nothing when the whole range was unmapped or
// outside the caller's user space, and CopyFromUser's destination holds no promise).
NTSTATUS CopyFromUser(void* destination, const void* userSource, SIZE_T n);
NTSTATUS CopyToUser(void* userDestination, const void* source, SIZE_T n);

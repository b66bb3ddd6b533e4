// Pool memory of the kernel platform. Every allocation carries its four-character tag and is
// accounted per tag (platform/sim/pool.h reads the accounting and injects failures). Allocations of a
// page or more start on a page; all pool memory lies in the kernel's own address range, so user-address
// checks refuse it. A free with the wrong tag, a second free or a paged allocation above APC_LEVEL stops
// the run through the verifier.
#pragma once

#include "platform/kernel/nt_types.h"

enum POOL_TYPE : LONG {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolNx = 512,
};

// Tags are written as they read: PoolTag("Zel5") is stored in memory as 'Z','e','l','5'.
constexpr ULONG PoolTag(const char (&t)[5]) {
    return static_cast<ULONG>(static_cast<UCHAR>(t[0])) |
           (static_cast<ULONG>(static_cast<UCHAR>(t[1])) << 8) |
           (static_cast<ULONG>(static_cast<UCHAR>(t[2])) << 16) |
           (static_cast<ULONG>(static_cast<UCHAR>(t[3])) << 24);
}

// The tag under which untagged allocations (ExAllocatePool) are accounted.
inline constexpr ULONG UNTAGGED_POOL_TAG = PoolTag("None");

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag); // NonPaged: <= DISPATCH, Paged: <= APC
PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes);
void ExFreePoolWithTag(PVOID p, ULONG tag); // <= DISPATCH_LEVEL
void ExFreePool(PVOID p);                   // <= DISPATCH_LEVEL

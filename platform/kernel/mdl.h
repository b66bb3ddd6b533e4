// Memory descriptor lists and user views. An MDL describes a range of nonpaged pool; the memory manager
// maps it a second time into a process's user address space (a user view): the same physical pages at
// another address, so that a store through one address is seen through the other, and an access after
// the view is withdrawn faults. A view belongs to the process that was current when it was mapped and
// must be withdrawn in that process's context (attach to it when needed); freeing an MDL whose view is
// still mapped, or withdrawing a view from another process, is reported by the verifier.
#pragma once

#include "platform/kernel/io_types.h"
#include "platform/kernel/nt_types.h"

// MdlFlags.
inline constexpr SHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
inline constexpr SHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
inline constexpr SHORT MDL_MAPPED_TO_USER_VA = 0x0100; // the platform's own: a user view exists

struct MDL {
    MDL* Next;
    SHORT Size; // bytes of the MDL
    SHORT MdlFlags;
    PEPROCESS Process;     // the process the user view belongs to (null without a view)
    PVOID MappedSystemVa;  // the kernel address of the range (after MmBuildMdlForNonPagedPool)
    PVOID StartVa;         // the page that holds the range's first byte
    ULONG ByteCount;       // bytes described
    ULONG ByteOffset;      // offset of the first byte in its page
    PVOID MappedUserVa;    // the user address of the view (the platform's; null without a view)
    ULONG_PTR Platform[2]; // the platform's (backing of the pages)
};

enum MEMORY_CACHING_TYPE : LONG {
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
};

enum MM_PAGE_PRIORITY : LONG {
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32,
};

// <= DISPATCH_LEVEL. An MDL for [virtualAddress, virtualAddress + length) from nonpaged pool (tag
// "Mdl "), or null when the pool is out or length is 0. secondaryBuffer and chargeQuota must be FALSE
// and irp null.
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota,
                   PIRP irp);
// <= DISPATCH_LEVEL. Frees the MDL; a user view still mapped is reported and withdrawn.
void IoFreeMdl(PMDL mdl);
// <= DISPATCH_LEVEL. Fills the MDL for a range of nonpaged pool; a range outside the pool is reported.
void MmBuildMdlForNonPagedPool(PMDL mdl);

// Maps the MDL's pages. KernelMode (<= DISPATCH_LEVEL): answers the range's kernel address. UserMode
// (<= APC_LEVEL): maps a view into the current process and answers the user address of the range's
// first byte (view base + ByteOffset). requestedAddress must be null. There are no exceptions: a
// mapping that fails answers null, whatever bugCheckOnFailure says (the caller frees the MDL as it would
// after catching the failure). An MDL holds one user view at a time.
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE cacheType,
                                   PVOID requestedAddress, ULONG bugCheckOnFailure, ULONG priority);
// Withdraws a mapping made by MmMapLockedPagesSpecifyCache. A user view (<= APC_LEVEL) must be withdrawn
// in the context of the process it belongs to; a kernel address does nothing (<= DISPATCH_LEVEL).
void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl);
// <= DISPATCH_LEVEL. The kernel address of the range (null for an MDL not built).
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);

inline ULONG MmGetMdlByteCount(PMDL mdl) {
    return mdl->ByteCount;
}
inline ULONG MmGetMdlByteOffset(PMDL mdl) {
    return mdl->ByteOffset;
}
inline PVOID MmGetMdlVirtualAddress(PMDL mdl) {
    return static_cast<char*>(mdl->StartVa) + mdl->ByteOffset;
}

// MDLs over nonpaged pool and their user views. The pool lives in the kernel arena, a memory file mapped
// shared; a user view maps the same file pages a second time, with MAP_FIXED, into the current process's
// user range (user_pages.cpp). Withdrawing a view leaves private zeroed pages in its place that the range
// does not count as the process's: the user copy helpers refuse the stale address, and a later placement
// may map over it, but a reader that still holds it (a driver may withdraw a view while the owner's
// threads read it, before it can tell them) reads zeros instead of faulting.
#include "platform/kernel/mdl.h"
#include "platform/kernel/internal/kernel_memory.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/ob.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/process.h"

#include <sys/mman.h>

using namespace platform::process;

namespace {

constexpr ULONG kMdlTag = PoolTag("Mdl ");
constexpr std::size_t kPage = PAGE_SIZE;

// Platform[0]: the memory file's descriptor + 1 (0: not built); Platform[1]: the file offset of StartVa.
std::size_t PagesOf(PMDL mdl) {
    return (mdl->ByteOffset + mdl->ByteCount + kPage - 1) / kPage;
}

// Withdraws the view at base in s (lock held); false when there is none.
bool RemoveView(ProcessState* s, std::uintptr_t base) {
    auto it = s->views.find(base);
    if (it == s->views.end())
        return false;
    const std::size_t bytes = it->second.pages * kPage;
    if (mmap(reinterpret_cast<void*>(base), bytes, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
        UnmapPages(base, it->second.pages);
    s->views.erase(it);
    return true;
}

bool CheckLevel(const char* call, KIRQL highest) {
    if (KeGetCurrentIrql() <= highest)
        return true;
    platform::VerifierFail(call, "called at IRQL %u (%u at most)", KeGetCurrentIrql(), highest);
    return false;
}

// Withdraws the MDL's user view in whatever context; the process's reference of the view goes.
void WithdrawUserView(PMDL mdl) {
    PEPROCESS owner = mdl->Process;
    const auto base = reinterpret_cast<std::uintptr_t>(mdl->MappedUserVa) & ~(kPage - 1);
    if (ProcessState* s = StateOf(owner, "MmUnmapLockedPages")) {
        std::lock_guard lock(s->lock);
        RemoveView(s, base);
    }
    mdl->MappedUserVa = nullptr;
    mdl->Process = nullptr;
    mdl->MdlFlags &= ~MDL_MAPPED_TO_USER_VA;
    ReapIfDone(owner); // an exited process waits for its last view to go
    ObDereferenceObject(owner);
}

} // namespace

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota,
                   PIRP irp) {
    CheckLevel("IoAllocateMdl", DISPATCH_LEVEL);
    if (secondaryBuffer || chargeQuota || irp) {
        platform::VerifierFail("IoAllocateMdl", "secondary buffer, quota and IRP are not offered");
        return nullptr;
    }
    if (length == 0)
        return nullptr;
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), kMdlTag));
    if (!mdl)
        return nullptr;
    std::memset(mdl, 0, sizeof(MDL));
    const auto va = reinterpret_cast<std::uintptr_t>(virtualAddress);
    mdl->Size = sizeof(MDL);
    mdl->StartVa = reinterpret_cast<PVOID>(va & ~(kPage - 1));
    mdl->ByteOffset = static_cast<ULONG>(va & (kPage - 1));
    mdl->ByteCount = length;
    return mdl;
}

void IoFreeMdl(PMDL mdl) {
    CheckLevel("IoFreeMdl", DISPATCH_LEVEL);
    if (!mdl)
        return;
    if (mdl->MdlFlags & MDL_MAPPED_TO_USER_VA) {
        platform::VerifierFail("IoFreeMdl", "MDL %p is freed with its user view %p still mapped",
                               static_cast<void*>(mdl), mdl->MappedUserVa);
        WithdrawUserView(mdl);
    }
    ExFreePoolWithTag(mdl, kMdlTag);
}

void MmBuildMdlForNonPagedPool(PMDL mdl) {
    CheckLevel("MmBuildMdlForNonPagedPool", DISPATCH_LEVEL);
    int fd = -1;
    std::uint64_t first = 0, last = 0;
    const char* start = static_cast<const char*>(MmGetMdlVirtualAddress(mdl));
    if (!platform::kmem::FindBacking(start, &fd, &first) ||
        !platform::kmem::FindBacking(start + mdl->ByteCount - 1, &fd, &last)) {
        platform::VerifierFail("MmBuildMdlForNonPagedPool", "MDL %p describes %p, which is not nonpaged pool",
                               static_cast<void*>(mdl), static_cast<const void*>(start));
        return;
    }
    mdl->Platform[0] = static_cast<ULONG_PTR>(fd) + 1;
    mdl->Platform[1] = first;
    mdl->MappedSystemVa = const_cast<char*>(start);
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE,
                                   PVOID requestedAddress, ULONG, ULONG) {
    const char* call = "MmMapLockedPagesSpecifyCache";
    if (!mdl || mdl->Platform[0] == 0) {
        platform::VerifierFail(call, "MDL %p is not built", static_cast<void*>(mdl));
        return nullptr;
    }
    if (accessMode == KernelMode) {
        CheckLevel(call, DISPATCH_LEVEL);
        return mdl->MappedSystemVa;
    }
    if (!CheckLevel(call, APC_LEVEL))
        return nullptr;
    if (requestedAddress) {
        platform::VerifierFail(call, "a requested address is not offered");
        return nullptr;
    }
    if (mdl->MdlFlags & MDL_MAPPED_TO_USER_VA) {
        platform::VerifierFail(call, "MDL %p already has a user view at %p", static_cast<void*>(mdl),
                               mdl->MappedUserVa);
        return nullptr;
    }
    PEPROCESS process = PsGetCurrentProcess();
    ProcessState* s = StateOf(process, call);
    if (!s || s->system)
        return nullptr;
    const std::size_t pages = PagesOf(mdl);
    std::uintptr_t base = 0;
    {
        std::lock_guard lock(s->lock);
        if (s->exited || !PlacePages(s, pages, &base))
            return nullptr;
        void* at =
            mmap(reinterpret_cast<void*>(base), pages * kPage, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                 static_cast<int>(mdl->Platform[0] - 1), static_cast<off_t>(mdl->Platform[1]));
        if (at == MAP_FAILED) {
            UnmapPages(base, pages);
            return nullptr;
        }
        s->views.emplace(base, ViewRecord{pages, mdl});
    }
    ObReferenceObject(process);
    mdl->Process = process;
    mdl->MappedUserVa = reinterpret_cast<PVOID>(base + mdl->ByteOffset);
    mdl->MdlFlags |= MDL_MAPPED_TO_USER_VA;
    return mdl->MappedUserVa;
}

void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl) {
    const char* call = "MmUnmapLockedPages";
    if (!mdl)
        return;
    if (baseAddress == mdl->MappedSystemVa) {
        CheckLevel(call, DISPATCH_LEVEL);
        return;
    }
    CheckLevel(call, APC_LEVEL);
    if (!(mdl->MdlFlags & MDL_MAPPED_TO_USER_VA) || baseAddress != mdl->MappedUserVa) {
        platform::VerifierFail(call, "%p is not a view of MDL %p", baseAddress, static_cast<void*>(mdl));
        return;
    }
    PEPROCESS current = PsGetCurrentProcess();
    if (current != mdl->Process)
        platform::VerifierFail(call, "the view %p of MDL %p belongs to process %u, withdrawn in process %u",
                               baseAddress, static_cast<void*>(mdl), mdl->Process->id,
                               current ? current->id : 0);
    WithdrawUserView(mdl);
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG) {
    CheckLevel("MmGetSystemAddressForMdlSafe", DISPATCH_LEVEL);
    return mdl ? mdl->MappedSystemVa : nullptr;
}

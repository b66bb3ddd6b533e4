// ASIO sample memory: blocks of nonpaged pool that the ASIO driver asks for (request 2/5) and that are
// mapped into its process; its buffers for the ASIO channels lie inside them, and request 2/3 registers
// them with the engine by their user address, which is translated into the block's kernel address.
//
// Model: one driver-wide table of 8 slots. A block is named by the client's key together with the
// process that asked for it; another process's block of the same key counts as none, so one process
// can neither free nor point the engine into another's memory. Blocks outlive the device record: only
// the owner's release (2/5 with size 0) or its cleanup frees them. Before a block's memory goes, every
// engine entry that points into it is withdrawn under the side's lock, so no completion still writes
// there. The slot table is guarded by a spin lock; the requests that create, look up and free blocks
// run under the engine's control lock at PASSIVE_LEVEL.
#include "platform/kernel/ke.h"
#include "platform/kernel/mdl.h"
#include "platform/kernel/ob.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/process.h"
#include "usbdriver/device_core.h"
#include "usbdriver/engine_settings.h"

namespace {

SharedBlock* g_blocks[SHARED_BLOCK_SLOTS]; // null: free slot; guarded by g_blocksLock
KSPIN_LOCK g_blocksLock;                   // a zero word is an unowned, initialised spin lock

// Unmaps the block's view in its owner's context.
void UnmapBlock(SharedBlock* block) {
    if (block->userAddress == nullptr)
        return;
    if (block->owner == nullptr || block->owner == PsGetCurrentProcess()) {
        MmUnmapLockedPages(block->userAddress, block->mdl);
    } else {
        KAPC_STATE state;
        KeStackAttachProcess(block->owner, &state);
        MmUnmapLockedPages(block->userAddress, block->mdl);
        KeUnstackDetachProcess(&state);
    }
    block->userAddress = nullptr;
}

} // namespace

SharedBlock* AllocSharedBlock(SIZE_T bytes) {
    if (bytes == 0 || bytes > MAX_SAMPLE_BLOCK_BYTES)
        return nullptr;
    const SIZE_T rounded =
        (static_cast<ULONGLONG>(bytes) + PAGE_SIZE - 1) & ~static_cast<ULONGLONG>(PAGE_SIZE - 1);
    auto* block = static_cast<SharedBlock*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(SharedBlock), SAMPLE_MEMORY_TAG));
    if (block == nullptr)
        return nullptr;
    RtlZeroMemory(block, sizeof(*block));
    block->bytes = rounded;
    block->kernelAddress =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, rounded, SAMPLE_MEMORY_TAG));
    if (block->kernelAddress != nullptr) {
        RtlZeroMemory(block->kernelAddress, rounded);
        block->mdl = IoAllocateMdl(block->kernelAddress, static_cast<ULONG>(rounded), FALSE, FALSE, nullptr);
    }
    if (block->mdl == nullptr) {
        FreeSharedBlock(block);
        return nullptr;
    }
    MmBuildMdlForNonPagedPool(block->mdl);
    return block;
}

void FreeSharedBlock(SharedBlock* block) {
    UnmapBlock(block);
    if (block->mdl != nullptr)
        IoFreeMdl(block->mdl);
    if (block->kernelAddress != nullptr)
        ExFreePoolWithTag(block->kernelAddress, SAMPLE_MEMORY_TAG);
    if (block->owner != nullptr)
        ObDereferenceObject(block->owner);
    ExFreePoolWithTag(block, SAMPLE_MEMORY_TAG);
}

SharedBlock* FindSharedBlock(ULONGLONG key, PEPROCESS process) {
    SharedBlock* found = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&g_blocksLock, &irql);
    for (SharedBlock* block : g_blocks) {
        if (block != nullptr && block->key == key && block->owner == process) {
            found = block;
            break;
        }
    }
    KeReleaseSpinLock(&g_blocksLock, irql);
    return found;
}

bool AddSharedBlock(SharedBlock* block) {
    bool added = false;
    KIRQL irql;
    KeAcquireSpinLock(&g_blocksLock, &irql);
    for (SharedBlock*& slot : g_blocks) {
        if (slot == nullptr) {
            slot = block;
            added = true;
            break;
        }
    }
    KeReleaseSpinLock(&g_blocksLock, irql);
    return added;
}

SharedBlock* RemoveSharedBlock(ULONGLONG key, PEPROCESS process) {
    SharedBlock* removed = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&g_blocksLock, &irql);
    for (SharedBlock*& slot : g_blocks) {
        if (slot != nullptr && slot->key == key && slot->owner == process) {
            removed = slot;
            slot = nullptr;
            break;
        }
    }
    KeReleaseSpinLock(&g_blocksLock, irql);
    return removed;
}

SharedBlock* RemoveFirstSharedBlockOf(PEPROCESS process) {
    SharedBlock* removed = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&g_blocksLock, &irql);
    for (SharedBlock*& slot : g_blocks) {
        if (slot != nullptr && slot->owner == process) {
            removed = slot;
            slot = nullptr;
            break;
        }
    }
    KeReleaseSpinLock(&g_blocksLock, irql);
    return removed;
}

void ReleaseSharedBlock(DeviceCore* core, SharedBlock* block) {
    if (core != nullptr && core->engine != nullptr)
        WithdrawClientBuffersIn(core->engine, block->kernelAddress, block->bytes);
    FreeSharedBlock(block);
}

NTSTATUS MapSampleMemory(DeviceCore* core, ULONGLONG key, ULONG bytes, PVOID* userAddress) {
    *userAddress = nullptr;
    PEPROCESS caller = PsGetCurrentProcess();
    if (bytes == 0) {
        SharedBlock* old = RemoveSharedBlock(key, caller);
        if (old != nullptr)
            ReleaseSharedBlock(core, old);
        return STATUS_SUCCESS;
    }
    if (key == 0 || bytes > MAX_SAMPLE_BLOCK_BYTES)
        return STATUS_INVALID_PARAMETER;
    if (FindSharedBlock(key, caller) != nullptr) {
        if (IsAsioInUse(core->engine) != 0)
            return STATUS_UNSUCCESSFUL;
        ReleaseSharedBlock(core, RemoveSharedBlock(key, caller));
    }

    SharedBlock* block = AllocSharedBlock(bytes);
    if (block == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    block->userAddress = static_cast<PUCHAR>(
        MmMapLockedPagesSpecifyCache(block->mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority));
    if (block->userAddress == nullptr) {
        FreeSharedBlock(block);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(block->kernelAddress, block->bytes);
    ObReferenceObject(caller);
    block->owner = caller;
    block->key = key;
    if (!AddSharedBlock(block)) {
        FreeSharedBlock(block); // the view goes with it
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *userAddress = block->userAddress;
    return STATUS_SUCCESS;
}

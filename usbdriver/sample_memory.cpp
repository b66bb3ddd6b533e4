// ASIO sample memory: blocks of nonpaged pool that the ASIO driver asks for (request 2/5) and that are
// mapped into its process; its buffers for the ASIO channels lie inside them, and request 2/3 registers
// them with the engine by their user address, which is translated into the block's kernel address.
//
// Model: one driver-wide table of 8 slots. A block is named by the client's key together with the
// process that asked for it; another process's block of the same key counts as none, so one process
// can neither free nor point an engine into another's memory. A block mapped through one device may
// hold buffers registered with another device's engine (the ASIO driver maps its memory through device
// 0 and registers halves with every device), so the driver keeps a list of every engine, and before a
// block's memory goes, every entry of every engine that points into it is withdrawn under the side's
// lock: no completion still writes there. Blocks outlive the device record: only the owner's release
// (2/5 with size 0) or its cleanup frees them.
//
// One driver-wide spin lock guards the slot table and the engine list. Request 2/3 looks its block up
// and sets the engine's entry with that lock held, so a registration is either before a block's
// removal from the table (and then withdrawn with it) or finds no block. Lock order: this lock, then an
// engine's side lock. The requests that create and free blocks run at PASSIVE_LEVEL.
#include "platform/kernel/ke.h"
#include "platform/kernel/mdl.h"
#include "platform/kernel/ob.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/process.h"
#include "usbdriver/device_core.h"
#include "usbdriver/engine_channels.h"

namespace {

SharedBlock* g_blocks[SHARED_BLOCK_SLOTS]; // null: free slot; guarded by g_blocksLock
StreamEngine* g_engines;                   // every engine of the driver, through nextEngine; g_blocksLock
KSPIN_LOCK g_blocksLock;                   // a zero word is an unowned, initialised spin lock

// The block of key and process; g_blocksLock held.
SharedBlock* FindLocked(ULONGLONG key, PEPROCESS process) {
    for (SharedBlock* block : g_blocks) {
        if (block != nullptr && block->key == key && block->owner == process)
            return block;
    }
    return nullptr;
}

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
    KIRQL irql;
    KeAcquireSpinLock(&g_blocksLock, &irql);
    SharedBlock* found = FindLocked(key, process);
    KeReleaseSpinLock(&g_blocksLock, irql);
    return found;
}

void AddSampleMemoryUser(StreamEngine* engine) {
    KIRQL irql;
    KeAcquireSpinLock(&g_blocksLock, &irql);
    engine->nextEngine = g_engines;
    g_engines = engine;
    KeReleaseSpinLock(&g_blocksLock, irql);
}

void RemoveSampleMemoryUser(StreamEngine* engine) {
    KIRQL irql;
    KeAcquireSpinLock(&g_blocksLock, &irql);
    for (StreamEngine** link = &g_engines; *link != nullptr; link = &(*link)->nextEngine) {
        if (*link == engine) {
            *link = engine->nextEngine;
            break;
        }
    }
    engine->nextEngine = nullptr;
    KeReleaseSpinLock(&g_blocksLock, irql);
}

NTSTATUS SetBlockClientBuffer(StreamEngine* engine, ULONG direction, ULONG channel, ULONG half, ULONGLONG key,
                              PEPROCESS process, ULONGLONG address, ULONG stride, ULONG period) {
    const ULONGLONG step = static_cast<ULONGLONG>(stride != 0 ? stride : 1) * sizeof(LONG);
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&g_blocksLock, &irql);
    const SharedBlock* block = address != 0 ? FindLocked(key, process) : nullptr;
    if (block == nullptr) {
        SetClientBuffer(engine, ASIO, direction, channel, half, nullptr, 0, 0);
    } else {
        // The buffer must start inside the block, on a sample, with room for one period at its stride.
        const auto user = reinterpret_cast<ULONG_PTR>(block->userAddress);
        const ULONGLONG offset = address - user;
        const ULONGLONG room = address >= user && offset < block->bytes ? (block->bytes - offset) / step : 0;
        if (address < user || offset >= block->bytes || offset % sizeof(LONG) != 0 || room < period) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            const ULONG capacity = room > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(room);
            SetClientBuffer(engine, ASIO, direction, channel, half,
                            reinterpret_cast<LONG*>(block->kernelAddress + offset),
                            static_cast<ULONG>(step / sizeof(LONG)), capacity);
        }
    }
    KeReleaseSpinLock(&g_blocksLock, irql);
    return status;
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

void WithdrawSharedBlock(const SharedBlock* block) {
    KIRQL irql;
    KeAcquireSpinLock(&g_blocksLock, &irql);
    for (StreamEngine* engine = g_engines; engine != nullptr; engine = engine->nextEngine)
        WithdrawClientBuffersIn(engine, block->kernelAddress, block->bytes);
    KeReleaseSpinLock(&g_blocksLock, irql);
}

void ReleaseSharedBlock(SharedBlock* block) {
    WithdrawSharedBlock(block);
    FreeSharedBlock(block);
}

NTSTATUS MapSampleMemory(DeviceCore* core, ULONGLONG key, ULONG bytes, PVOID* userAddress) {
    *userAddress = nullptr;
    PEPROCESS caller = PsGetCurrentProcess();
    if (bytes == 0) {
        SharedBlock* old = RemoveSharedBlock(key, caller);
        if (old != nullptr)
            ReleaseSharedBlock(old);
        return STATUS_SUCCESS;
    }
    if (key == 0 || bytes > MAX_SAMPLE_BLOCK_BYTES)
        return STATUS_INVALID_PARAMETER;
    if (FindSharedBlock(key, caller) != nullptr) {
        if (IsAsioInUse(core->engine) != 0)
            return STATUS_UNSUCCESSFUL;
        ReleaseSharedBlock(RemoveSharedBlock(key, caller));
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

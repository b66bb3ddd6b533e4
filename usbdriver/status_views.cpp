// Views of the status block in the panel's and the ASIO host's processes.
//
// Model: the panel (request 3/3) and the ASIO host (2/14) each hold at most one view of the 72-byte
// status block, mapped writable into their own process (the host writes clientWatchdog, the panel
// panelTick). A view belongs to the process that mapped it: only that process replaces or withdraws
// it, at its request or its cleanup; the device's teardown withdraws what is left. A withdrawal always
// runs in the owner's context. Callers hold the engine's control lock; PASSIVE_LEVEL throughout.
//
// The token answered with a view is what the ASIO driver uses as the key of its sample blocks. It is
// not an address: a fresh value from a mixing generator seeded with the clock and this driver's
// addresses, never 0.
#include <atomic>

#include "platform/kernel/ke.h"
#include "platform/kernel/mdl.h"
#include "platform/kernel/ob.h"
#include "platform/kernel/process.h"
#include "usbdriver/device_core.h"

namespace {

struct ViewSlot {
    PMDL& mdl;
    PVOID& userAddress;
    PEPROCESS& owner;
    ULONGLONG& token;
};

ViewSlot SlotOf(DeviceCore* core, StatusViewKind kind) {
    if (kind == STATUS_VIEW_PANEL)
        return ViewSlot{core->panelMdl, core->panelUserAddress, core->panelProcess, core->panelToken};
    return ViewSlot{core->asioMdl, core->asioUserAddress, core->asioProcess, core->asioToken};
}

ULONGLONG Mix64(ULONGLONG z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A fresh non-zero token. The state advances with every token and takes in the clock each time.
ULONGLONG NewViewToken(const DeviceCore* core) {
    static ULONGLONG state = 0;
    LARGE_INTEGER frequency;
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    ULONGLONG seed = static_cast<ULONGLONG>(counter.QuadPart) ^ (KeQueryInterruptTime() << 17) ^
                     reinterpret_cast<ULONG_PTR>(core) ^ (reinterpret_cast<ULONG_PTR>(&state) << 7);
    const ULONGLONG next = std::atomic_ref<ULONGLONG>(state).fetch_add(0x9E3779B97F4A7C15ull + Mix64(seed),
                                                                       std::memory_order_relaxed);
    ULONGLONG token = Mix64(next ^ seed);
    return token != 0 ? token : 0x1ull;
}

// Unmaps a view in its owner's context.
void UnmapInOwner(PVOID userAddress, PMDL mdl, PEPROCESS owner) {
    if (owner == PsGetCurrentProcess()) {
        MmUnmapLockedPages(userAddress, mdl);
    } else {
        KAPC_STATE state;
        KeStackAttachProcess(owner, &state);
        MmUnmapLockedPages(userAddress, mdl);
        KeUnstackDetachProcess(&state);
    }
}

void Withdraw(ViewSlot view) {
    if (view.mdl == nullptr)
        return;
    UnmapInOwner(view.userAddress, view.mdl, view.owner);
    IoFreeMdl(view.mdl);
    ObDereferenceObject(view.owner);
    view.mdl = nullptr;
    view.userAddress = nullptr;
    view.owner = nullptr;
    view.token = 0;
}

} // namespace

NTSTATUS MapStatusBlockView(DeviceCore* core, StatusViewKind kind, ULONG operation, ULONGLONG* userAddress,
                            ULONGLONG* token) {
    ViewSlot view = SlotOf(core, kind);
    PEPROCESS caller = PsGetCurrentProcess();
    if (view.mdl != nullptr && view.owner != caller)
        return STATUS_UNSUCCESSFUL;
    Withdraw(view);
    if (operation != 1 || core->statusBlock == nullptr)
        return STATUS_SUCCESS;

    PMDL mdl = IoAllocateMdl(core->statusBlock, sizeof(DeviceStatusBlock), FALSE, FALSE, nullptr);
    if (mdl == nullptr)
        return STATUS_SUCCESS; // the caller finds its fields as it sent them
    MmBuildMdlForNonPagedPool(mdl);
    PVOID mapped = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    if (mapped == nullptr) {
        IoFreeMdl(mdl); // the pages belong to the audio buffer
        return STATUS_SUCCESS;
    }
    ObReferenceObject(caller);
    view.mdl = mdl;
    view.userAddress = mapped;
    view.owner = caller;
    view.token = NewViewToken(core);
    *userAddress = reinterpret_cast<ULONG_PTR>(mapped);
    *token = view.token;
    return STATUS_SUCCESS;
}

void WithdrawStatusView(DeviceCore* core, StatusViewKind kind) {
    Withdraw(SlotOf(core, kind));
}

void WithdrawStatusViewsOf(DeviceCore* core, PEPROCESS process) {
    constexpr StatusViewKind kinds[] = {STATUS_VIEW_PANEL, STATUS_VIEW_ASIO};
    for (StatusViewKind kind : kinds) {
        ViewSlot view = SlotOf(core, kind);
        if (view.mdl != nullptr && (process == nullptr || view.owner == process))
            Withdraw(view);
    }
}

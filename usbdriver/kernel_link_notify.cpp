// The kernel link's notification table. Entries are written by the link's notify command (up to
// DISPATCH_LEVEL) and called by the completion routines without a lock. An entry is one unit: a
// caller counts itself in the entry's `calls` and only then tests `enabled`; a writer (one at a time,
// under the core's linkTableLock) clears `enabled`, waits until no call is under way, stores the
// callback and its context and publishes `enabled` last. So a call sees either the old pair or the new
// one, and once a clear returns no call of the old pair runs any more: its context may go.
//
// The test of `enabled` and the count are sequentially consistent on both sides (a store followed by
// a load on each side, which release and acquire alone do not order).
#include "usbdriver/kernel_link.h"

#include "platform/kernel/ke.h"
#include "usbdriver/shared_fields.h"

namespace {

ULONG LoadOrdered(const ULONG& field) {
    return std::atomic_ref<ULONG>(const_cast<ULONG&>(field)).load(std::memory_order_seq_cst);
}

// Calls entry [capture][0][pin] when it is enabled. DISPATCH_LEVEL.
void CallEntry(DeviceCore* core, ULONG capture, ULONG pin) {
    LinkCallbackEntry& entry = core->linkCallbacks[LinkCallbackIndex(capture, 0, pin)];
    if (LoadRelaxed(entry.enabled) == 0)
        return; // the common case of an entry nobody registered costs no interlocked operation
    InterlockedIncrement(&entry.calls);
    if (LoadOrdered(entry.enabled) == 1) {
        UsbLinkNotifyCallback callback = LoadRelaxed(entry.callback);
        PVOID context = LoadRelaxed(entry.context);
        if (callback != nullptr)
            callback(capture, pin, context);
    }
    InterlockedDecrement(&entry.calls);
}

} // namespace

void SetLinkNotifyCallback(DeviceCore* core, ULONG capture, ULONG instance, ULONG pin,
                           UsbLinkNotifyCallback callback, PVOID context) {
    if (core == nullptr || capture > 1 || instance >= LINK_INSTANCES || pin >= LINK_PINS)
        return;
    LinkCallbackEntry& entry = core->linkCallbacks[LinkCallbackIndex(capture, instance, pin)];
    KIRQL irql;
    KeAcquireSpinLock(&core->linkTableLock, &irql);
    std::atomic_ref<ULONG>(entry.enabled).store(0, std::memory_order_seq_cst);
    while (InterlockedCompareExchange(&entry.calls, 0, 0) != 0)
        KeStallExecutionProcessor(1);
    StoreRelaxed(entry.callback, callback);
    StoreRelaxed(entry.context, context);
    StoreRelease(entry.enabled, context != nullptr ? 1u : 0u);
    KeReleaseSpinLock(&core->linkTableLock, irql);
}

void NotifyCaptureClients(DeviceCore* core) {
    if (core == nullptr)
        return;
    for (ULONG pin : LINK_CAPTURE_PINS)
        CallEntry(core, 1, pin);
}

void NotifyRenderClients(DeviceCore* core) {
    if (core == nullptr)
        return;
    for (ULONG pin : LINK_RENDER_PINS)
        CallEntry(core, 0, pin);
}

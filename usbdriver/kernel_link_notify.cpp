// The kernel link's notification table. Entries are written by the link's notify command and read by
// the completion routines without a lock: the reader tests the enabled flag (acquire) and then takes
// the callback and its context; a writer stores the pointers first and publishes the flag last.
#include "usbdriver/kernel_link.h"

#include "usbdriver/shared_fields.h"

namespace {

// Calls entry [capture][0][pin] when it is enabled. DISPATCH_LEVEL.
void CallEntry(DeviceCore* core, ULONG capture, ULONG pin) {
    const LinkCallbackEntry& entry = core->linkCallbacks[LinkCallbackIndex(capture, 0, pin)];
    if (LoadAcquire(entry.enabled) != 1)
        return;
    UsbLinkNotifyCallback callback = LoadRelaxed(entry.callback);
    PVOID context = LoadRelaxed(entry.context);
    if (callback != nullptr)
        callback(capture, pin, context);
}

} // namespace

void SetLinkNotifyCallback(DeviceCore* core, ULONG capture, ULONG instance, ULONG pin,
                           UsbLinkNotifyCallback callback, PVOID context) {
    if (core == nullptr || capture > 1 || instance >= LINK_INSTANCES || pin >= LINK_PINS)
        return;
    LinkCallbackEntry& entry = core->linkCallbacks[LinkCallbackIndex(capture, instance, pin)];
    StoreRelease(entry.enabled, 0u);
    StoreRelaxed(entry.callback, callback);
    StoreRelaxed(entry.context, context);
    StoreRelease(entry.enabled, context != nullptr ? 1u : 0u);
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

// The client events of the device core: kernel event objects that the panel and the ASIO host
// registered by handle, set from the engine's completions and DPCs.
#include "usbdriver/device_core.h"

#include "platform/kernel/ke.h"
#include "usbdriver/shared_fields.h"

namespace {

// Sets the event in `slot` when one is held; true when it did. <= DISPATCH_LEVEL.
bool SignalHeldEvent(PKEVENT const& slot) {
    PKEVENT event = LoadAcquire(slot);
    if (event == nullptr)
        return false;
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    return true;
}

} // namespace

ULONG SignalAsioPeriodEvent(DeviceCore* core) {
    return core != nullptr && SignalHeldEvent(core->asioPeriodEvent) ? 1 : 0;
}

void SignalInputLostEvent(DeviceCore* core) {
    if (core != nullptr)
        SignalHeldEvent(core->inputLostEvent);
}

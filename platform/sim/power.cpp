// The power manager's control API: system transitions and single requests run on the Plug and Play
// thread (so that they do not interleave with Plug and Play operations) and are waited for. Programs'
// windows hear of sleep and resume from the caller's thread (platform/win32/broadcasts.h).
#include "platform/sim/power.h"

#include "platform/kernel/internal/pnp_manager.h"
#include "platform/kernel/internal/power_manager.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/kernel/power.h"
#include "platform/win32/broadcasts.h"
#include "platform/win32/internal/broadcasts.h"

namespace sim::power {
namespace {

namespace k = platform::pnp;
namespace broadcasts = platform::win32::broadcasts;

struct DeviceWait {
    KEVENT done;
    NTSTATUS status;
};

void DeviceRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus) {
    auto* w = static_cast<DeviceWait*>(context);
    w->status = ioStatus->Status;
    KeSetEvent(&w->done, IO_NO_INCREMENT, FALSE);
}

template <typename Op>
NTSTATUS OnNode(const std::string& path, Op op) {
    NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
    k::RunOnPnpThread([&] {
        if (k::DevNode* n = k::FindNode(platform::utf16::FromUtf8(path)))
            status = op(*n);
    });
    return status;
}

// The programs' side of a wake-up, after the devices are back.
void TellResumed() {
    broadcasts::Power(PBT_APMRESUMEAUTOMATIC);
    broadcasts::Power(PBT_APMRESUMESUSPEND);
}

} // namespace

NTSTATUS sleep(SYSTEM_POWER_STATE state) {
    if (platform::power::SystemState() != PowerSystemWorking || state <= PowerSystemWorking ||
        state >= PowerSystemMaximum)
        return STATUS_INVALID_DEVICE_STATE;
    // Programs hear of the sleep first, on this thread; a refused sleep wakes them as a resume does.
    broadcasts::Power(PBT_APMSUSPEND);
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    k::RunOnPnpThread([&] { status = platform::power::Sleep(state); });
    if (platform::power::SystemState() == PowerSystemWorking)
        TellResumed();
    return status;
}

NTSTATUS resume() {
    if (platform::power::SystemState() == PowerSystemWorking)
        return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    k::RunOnPnpThread([&] { status = platform::power::Resume(); });
    TellResumed();
    return status;
}

SYSTEM_POWER_STATE systemState() {
    return platform::power::SystemState();
}

NTSTATUS sendSystemPower(const std::string& instancePath, std::uint8_t minor, SYSTEM_POWER_STATE state) {
    return OnNode(instancePath,
                  [&](k::DevNode& n) { return platform::power::SendSystemPower(n.pdo, minor, state); });
}

NTSTATUS requestDevicePower(const std::string& instancePath, std::uint8_t minor, DEVICE_POWER_STATE state) {
    return OnNode(instancePath, [&](k::DevNode& n) {
        DeviceWait wait{};
        KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
        POWER_STATE s{};
        s.DeviceState = state;
        NTSTATUS status = PoRequestPowerIrp(n.pdo, minor, s, &DeviceRequestDone, &wait, nullptr);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
            status = wait.status;
        }
        return status;
    });
}

NTSTATUS sendPower(const std::string& instancePath, std::uint8_t minor) {
    return OnNode(instancePath, [&](k::DevNode& n) {
        POWER_STATE s{};
        s.SystemState = PowerSystemWorking;
        return platform::power::SendPower(n.pdo, minor, SystemPowerState, s);
    });
}

DEVICE_POWER_STATE devicePowerState(PDEVICE_OBJECT device) {
    return platform::power::DeviceState(device);
}

void setDeferredDelivery(bool deferred) {
    platform::power::SetDeferredDelivery(nullptr, deferred);
}
void setDeferredDelivery(PDEVICE_OBJECT target, bool deferred) {
    platform::power::SetDeferredDelivery(target, deferred);
}
void waitDelivered() {
    platform::power::WaitDelivered();
}

void failNextPowerRequests(unsigned count) {
    platform::power::FailNextRequests(count);
}

} // namespace sim::power

// Platform-internal: the power manager's delivery thread and the system power transitions that
// sim::power drives. Not for system code.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/pool.h"

namespace platform::power {

// Deferred delivery (see platform/kernel/power.h): every target, or one device.
void SetDeferredDelivery(PDEVICE_OBJECT device, bool deferred); // device null: every target
void ClearDeferredDelivery();
// Waits until the delivery thread has delivered everything queued.
void WaitDelivered();

// The next PoRequestPowerIrp calls fail with STATUS_INSUFFICIENT_RESOURCES.
void FailNextRequests(unsigned count);

// The device's last announced power state (D0 when none).
DEVICE_POWER_STATE DeviceState(PDEVICE_OBJECT device);
void ForgetDevice(PDEVICE_OBJECT device);

// On the Plug and Play thread: one system power request (query or set) to the top of pdo's stack,
// waited for.
NTSTATUS SendSystemPower(PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state);
// Any power request, its status set to STATUS_NOT_SUPPORTED.
NTSTATUS SendPower(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state);

// On the Plug and Play thread: a system sleep (query-power to every started stack, children first, then
// set-power; a veto sends set-power S0 to the stacks already asked, parents first, and answers the
// veto's status) and the resume (set-power S0, parents first). STATUS_INVALID_DEVICE_STATE when the
// machine is not in the state to leave.
NTSTATUS Sleep(SYSTEM_POWER_STATE state);
NTSTATUS Resume();

// The machine's system power state (S0 after boot).
SYSTEM_POWER_STATE SystemState();
void SetSystemState(SYSTEM_POWER_STATE state);

inline constexpr ULONG kPowerPoolTag = PoolTag("PoRq");

} // namespace platform::power

// Control API of the power manager, for the rig and tests: system sleep and resume, single power
// requests to one device's stack, the device states drivers announced, and the delivery switch that has
// power requests reach their targets after the sender's call returned.
#pragma once

#include "platform/kernel/io.h"

#include <cstdint>
#include <string>

namespace sim::power {

// Sleep: IRP_MN_QUERY_POWER then IRP_MN_SET_POWER of the system state to every started stack,
// children first. A refused query ends the attempt: the stacks already asked get IRP_MN_SET_POWER of
// S0 (parents first) and the refusal's status is answered. Resume: IRP_MN_SET_POWER of S0 to every
// started stack, parents first. STATUS_INVALID_DEVICE_STATE when the machine is not awake (sleep) or
// not asleep (resume). Programs' top-level windows receive WM_POWERBROADCAST around it, from the
// calling thread (platform/win32/broadcasts.h): PBT_APMSUSPEND before the sleep, PBT_APMRESUMEAUTOMATIC
// and PBT_APMRESUMESUSPEND after the resume and after a refused sleep.
NTSTATUS sleep(SYSTEM_POWER_STATE state = PowerSystemSleeping3);
NTSTATUS resume();
SYSTEM_POWER_STATE systemState();

// One system power request to the top of the device's stack, waited for.
NTSTATUS sendSystemPower(const std::string& instancePath, std::uint8_t minor, SYSTEM_POWER_STATE state);
// One device power request (PoRequestPowerIrp of IRP_MN_SET_POWER or IRP_MN_QUERY_POWER) to the top of
// the device's stack, waited for.
NTSTATUS requestDevicePower(const std::string& instancePath, std::uint8_t minor, DEVICE_POWER_STATE state);
// Another power minor function (IRP_MN_WAIT_WAKE, IRP_MN_POWER_SEQUENCE) to the top of the stack, with
// its status set to STATUS_NOT_SUPPORTED; waited for.
NTSTATUS sendPower(const std::string& instancePath, std::uint8_t minor);

// The state the device last announced with PoSetPowerState (D0 when none).
DEVICE_POWER_STATE devicePowerState(PDEVICE_OBJECT device);

// Deferred delivery: power requests sent with PoCallDriver (or made by PoRequestPowerIrp) reach their
// target from the power manager's thread, after the sender's call answered STATUS_PENDING. For every
// target, or for one device. Reset when a machine boots.
void setDeferredDelivery(bool deferred);
void setDeferredDelivery(PDEVICE_OBJECT target, bool deferred);
void waitDelivered();

// The next count PoRequestPowerIrp calls fail with STATUS_INSUFFICIENT_RESOURCES.
void failNextPowerRequests(unsigned count = 1);

} // namespace sim::power

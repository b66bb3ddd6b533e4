// The power manager as drivers see it: passing power requests down, asking for a device power request of
// one's own, and announcing a device's power state.
//
// Delivery. A power request sent with PoCallDriver (or made by PoRequestPowerIrp) to a device whose
// DO_POWER_PAGABLE flag is set, from above PASSIVE_LEVEL, is delivered from the power manager's own
// thread at PASSIVE_LEVEL: the call marks the request pending for the target and answers STATUS_PENDING.
// Tests can have every delivery (or those to one device) go that way (sim::power::setDeferredDelivery),
// so that the lower driver completes after the sender's call has returned. Otherwise the target's
// dispatch routine runs inside the call, and the request may complete there.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/nt_types.h"

// Called once the request PoRequestPowerIrp made has completed, with its final status block; at the
// IRQL of that completion (<= DISPATCH_LEVEL). device is the device given to PoRequestPowerIrp.
using PREQUEST_POWER_COMPLETE = void (*)(PDEVICE_OBJECT device, UCHAR minorFunction, POWER_STATE powerState,
                                         PVOID context, PIO_STATUS_BLOCK ioStatus);

// <= DISPATCH_LEVEL. Makes a power request (IRP_MN_SET_POWER or IRP_MN_QUERY_POWER of a device power
// state, or IRP_MN_WAIT_WAKE with the system state to wake from) and sends it to the top of device's
// stack, so that every driver of the stack sees it from the top. When it completes, completion runs
// (possibly before this call returns). Answers STATUS_PENDING once the request is on its way;
// STATUS_INVALID_PARAMETER for another minor function; STATUS_INSUFFICIENT_RESOURCES when it cannot be
// made (completion is not called then). *irp (optional) receives the request; it is valid until
// completion has run.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT device, UCHAR minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* irp);

// <= DISPATCH_LEVEL. Sends a power request to device, as IoCallDriver does (see "Delivery" above).
NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp);

// Any IRQL <= DISPATCH_LEVEL. Tells the power manager that the driver is ready for the next power
// request of its device. The power manager sends one request at a time to a stack and does not need it;
// it only checks that irp is a power request.
void PoStartNextPowerIrp(PIRP irp);

// <= DISPATCH_LEVEL. Records the device's new power state (type DevicePowerState) and answers the one it
// had (D0 for a device that never announced one). A system state is not recorded (answered as it came).
POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state);

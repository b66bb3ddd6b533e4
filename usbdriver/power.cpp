// Power handling (see power.h).
//
// Model: each set-power or query-power request of the function device runs through a small state
// machine kept in a PowerContext of its own, driven by the request's arrival, the completion of the
// request passed down and the completion of the device power request the machine asked for. A system
// request to a more powered state goes down first and is then matched by a device request; one to the
// same or a less powered state asks for the device request first and goes down after it. The recorded
// S and D serve this machine only.
//
// The next state is stored before every call that can complete at once (PoCallDriver, PoRequestPowerIrp),
// and a context is touched by nobody once it has been handed to such a call. The machine holds a remove
// lock acquisition of its own from the arrival to the finish; when that acquisition is refused (removal
// began since the dispatch acquired), the request completes with STATUS_DELETE_PENDING and nothing is
// released for it.
//
// IRQL: the dispatch at PASSIVE_LEVEL; completion routines and the device-request callback at
// <= DISPATCH_LEVEL.
#include "usbdriver/power.h"

#include "platform/kernel/pnp.h"
#include "platform/kernel/power.h"
#include "usbdriver/child_pdo.h"
#include "usbdriver/fdo_extension.h"
#include "usbdriver/shared_fields.h"

namespace {

enum PowerMachineState : ULONG {
    PowerStart,
    SystemUpForwarded,
    SystemUpDeviceRequested,
    SystemDownDeviceRequested,
    SystemDownForwarded,
    DeviceUpForwarded,
    DeviceDownForwarded,
    QueryUpForwarded,
    QueryDownForwarded,
    PowerDone,
};

enum PowerEvent : ULONG { IrpArrived, LowerCompleted, DeviceIrpCompleted };

struct PowerContext {
    UsbFdoExtension* fdo;
    PIRP irp;
    ULONG state;               // PowerMachineState
    NTSTATUS status;           // the last lower or device-request status
    ULONG deviceState;         // the device power state to request or set
    ULONG previousDeviceState; // the recorded D before a power-up
    UCHAR minor;               // set-power or query-power of the device request to make
    LONG handoff;              // power-up road: 2 holders of the held request (routine, callback)
};

PIO_STACK_LOCATION Stack(PowerContext* ctx) {
    return IoGetCurrentIrpStackLocation(ctx->irp);
}

ULONG RequestedState(PowerContext* ctx) {
    const PIO_STACK_LOCATION s = Stack(ctx);
    return s->Parameters.Power.Type == SystemPowerState
               ? static_cast<ULONG>(s->Parameters.Power.State.SystemState)
               : static_cast<ULONG>(s->Parameters.Power.State.DeviceState);
}

// The device state for system state s: D0 when working, else the capabilities' entry when it is D3 or
// deeper, else D3.
ULONG DeviceStateFor(UsbFdoExtension* fdo, ULONG s) {
    if (s == PowerSystemWorking)
        return PowerDeviceD0;
    const auto* caps = reinterpret_cast<const DEVICE_CAPABILITIES*>(fdo->capabilities);
    const ULONG mapped = s < PowerSystemMaximum ? static_cast<ULONG>(caps->DeviceState[s]) : 0;
    return mapped >= PowerDeviceD3 ? mapped : static_cast<ULONG>(PowerDeviceD3);
}

// Starts the next power request, completes the request (inside its completion routine: lets it
// complete with its own status, which is answered), releases the machine's hold and frees the context.
NTSTATUS Finish(PowerContext* ctx, bool inCompletion) {
    PIRP irp = ctx->irp;
    UsbFdoExtension* fdo = ctx->fdo;
    PoStartNextPowerIrp(irp);
    NTSTATUS result = irp->IoStatus.Status;
    ctx->state = PowerDone;
    ExFreePoolWithTag(ctx, POWER_CONTEXT_TAG);
    if (!inCompletion) {
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    ReleaseRemoveLock(&fdo->removeLock);
    return result;
}

NTSTATUS FinishWith(PowerContext* ctx, NTSTATUS status, bool inCompletion) {
    ctx->status = status;
    ctx->irp->IoStatus.Status = status;
    return Finish(ctx, inCompletion);
}

NTSTATUS LowerComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
void DeviceIrpComplete(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context,
                       PIO_STATUS_BLOCK ioStatus);

// Passes the request down with the machine's completion routine; next is stored first.
void PassDown(PowerContext* ctx, ULONG next) {
    ctx->state = next;
    PIRP irp = ctx->irp;
    PDEVICE_OBJECT lower = ctx->fdo->lowerDevice;
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, LowerComplete, ctx, TRUE, TRUE, TRUE);
    PoCallDriver(lower, irp);
}

// Asks for the device request; next is stored first. False (ctx untouched) when it cannot be made;
// its status is then in *status.
bool AskDeviceRequest(PowerContext* ctx, ULONG next, NTSTATUS* status) {
    ctx->state = next;
    POWER_STATE state;
    state.DeviceState = static_cast<DEVICE_POWER_STATE>(ctx->deviceState);
    *status = PoRequestPowerIrp(ctx->fdo->physicalDevice, ctx->minor, state, DeviceIrpComplete, ctx, nullptr);
    return NT_SUCCESS(*status);
}

// ---- the transitions ------------------------------------------------------------------------------

NTSTATUS Arrive(PowerContext* ctx) {
    UsbFdoExtension* fdo = ctx->fdo;
    PIRP irp = ctx->irp;
    if (!NT_SUCCESS(AcquireRemoveLock(&fdo->removeLock))) {
        // Removal began after the dispatch acquired: nothing is held for this request.
        ExFreePoolWithTag(ctx, POWER_CONTEXT_TAG);
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = STATUS_DELETE_PENDING;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_DELETE_PENDING;
    }
    IoMarkIrpPending(irp);
    const PIO_STACK_LOCATION s = Stack(ctx);
    const ULONG requested = RequestedState(ctx);
    if (s->Parameters.Power.Type == SystemPowerState) {
        if (requested < LoadAcquire(fdo->systemPowerState)) {
            PassDown(ctx, SystemUpForwarded);
        } else {
            ctx->deviceState = DeviceStateFor(fdo, requested);
            ctx->minor = s->MinorFunction;
            NTSTATUS status;
            if (!AskDeviceRequest(ctx, SystemDownDeviceRequested, &status))
                FinishWith(ctx, status, false);
        }
    } else if (s->MinorFunction == IRP_MN_SET_POWER) {
        const ULONG current = LoadAcquire(fdo->devicePowerState);
        if (requested < current) {
            PassDown(ctx, DeviceUpForwarded);
        } else {
            if (requested > current)
                StoreRelease(fdo->devicePowerState, requested);
            PassDown(ctx, DeviceDownForwarded);
        }
    } else {
        PassDown(ctx, requested < LoadAcquire(fdo->devicePowerState) ? QueryUpForwarded : QueryDownForwarded);
    }
    return STATUS_PENDING;
}

// In the completion routine of the request passed down.
NTSTATUS OnLowerCompleted(PowerContext* ctx, NTSTATUS lower) {
    UsbFdoExtension* fdo = ctx->fdo;
    const bool setPower = Stack(ctx)->MinorFunction == IRP_MN_SET_POWER;
    ctx->status = lower;
    switch (ctx->state) {
    case SystemUpForwarded: {
        if (!NT_SUCCESS(lower))
            return Finish(ctx, true);
        const ULONG s = RequestedState(ctx);
        if (setPower)
            StoreRelease(fdo->systemPowerState, s);
        ctx->deviceState = DeviceStateFor(fdo, s);
        ctx->minor = Stack(ctx)->MinorFunction;
        // The held request is finished by whichever of this routine and the callback comes last.
        ctx->handoff = 2;
        NTSTATUS status;
        if (!AskDeviceRequest(ctx, SystemUpDeviceRequested, &status))
            return Finish(ctx, true); // completes with the lower driver's status
        if (InterlockedDecrement(&ctx->handoff) == 0) {
            ctx->irp->IoStatus.Status = ctx->status; // the device request's
            return Finish(ctx, true);
        }
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    case SystemDownForwarded:
        if (setPower)
            StoreRelease(fdo->systemPowerState, RequestedState(ctx));
        return Finish(ctx, true);
    case DeviceUpForwarded:
        if (NT_SUCCESS(lower) && setPower) {
            ctx->previousDeviceState = LoadAcquire(fdo->devicePowerState);
            StoreRelease(fdo->devicePowerState, RequestedState(ctx));
        }
        return Finish(ctx, true);
    case DeviceDownForwarded:
    case QueryUpForwarded:
    case QueryDownForwarded:
        return Finish(ctx, true);
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// In the callback of the device request the machine asked for.
void OnDeviceIrpCompleted(PowerContext* ctx, NTSTATUS status) {
    switch (ctx->state) {
    case SystemUpDeviceRequested:
        ctx->status = status;
        if (InterlockedDecrement(&ctx->handoff) == 0)
            FinishWith(ctx, status, false);
        break;
    case SystemDownDeviceRequested:
        if (!NT_SUCCESS(status))
            FinishWith(ctx, status, false);
        else
            PassDown(ctx, SystemDownForwarded);
        break;
    default: // not a pair of the machine: nothing changes
        break;
    }
}

NTSTATUS LowerComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    return OnLowerCompleted(static_cast<PowerContext*>(context), irp->IoStatus.Status);
}

void DeviceIrpComplete(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus) {
    OnDeviceIrpCompleted(static_cast<PowerContext*>(context), ioStatus->Status);
}

NTSTATUS CompletePower(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

} // namespace

NTSTATUS StartPowerMachine(UsbFdoExtension* fdo, PIRP irp) {
    auto* ctx = static_cast<PowerContext*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PowerContext), POWER_CONTEXT_TAG));
    if (ctx == nullptr) {
        PoStartNextPowerIrp(irp);
        return CompletePower(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    RtlZeroMemory(ctx, sizeof *ctx);
    ctx->fdo = fdo;
    ctx->irp = irp;
    ctx->state = PowerStart;
    return Arrive(ctx);
}

NTSTATUS FdoPower(PDEVICE_OBJECT device, PIRP irp) {
    UsbFdoExtension* fdo = FdoExtension(device);
    NTSTATUS status = AcquireRemoveLock(&fdo->removeLock);
    if (!NT_SUCCESS(status)) {
        PoStartNextPowerIrp(irp);
        return CompletePower(irp, status);
    }
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) {
        status = StartPowerMachine(fdo, irp);
    } else {
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        status = PoCallDriver(fdo->lowerDevice, irp);
    }
    ReleaseRemoveLock(&fdo->removeLock);
    return status;
}

NTSTATUS PdoPower(PDEVICE_OBJECT device, PIRP irp) {
    const PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    PoStartNextPowerIrp(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (s->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        status = STATUS_NOT_SUPPORTED;
        break;
    case IRP_MN_SET_POWER:
        if (s->Parameters.Power.Type == DevicePowerState)
            PoSetPowerState(device, DevicePowerState, s->Parameters.Power.State);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_POWER:
        status = STATUS_SUCCESS;
        break;
    default: // IRP_MN_POWER_SEQUENCE and the rest
        break;
    }
    return CompletePower(irp, status);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    return ChildExtension(device) != nullptr ? PdoPower(device, irp) : FdoPower(device, irp);
}

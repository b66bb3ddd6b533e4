// Port Class's Plug and Play dispatch of adapter devices (see platform/portcls/adapter.h).
//
// IRQL: PASSIVE_LEVEL, on the Plug and Play manager's thread; the start's completion routine at
// <= DISPATCH_LEVEL.
#include "platform/portcls/internal/adapter_device.h"

namespace platform::portcls {
namespace {

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS PassDown(AdapterDevice* adapter, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(adapter->lower, irp);
}

NTSTATUS PassDownSucceeded(AdapterDevice* adapter, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(adapter, irp);
}

NTSTATUS LowerDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The start goes down first; the adapter's start routine runs once the bus started, and what a
// failing start routine installed is torn down again.
NTSTATUS Start(AdapterDevice* adapter, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, LowerDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(adapter->lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    if (NT_SUCCESS(status)) {
        status = adapter->startDevice(adapter->self, irp, nullptr);
        if (!NT_SUCCESS(status))
            TearDownSubdevices(adapter);
    }
    return Complete(irp, status);
}

} // namespace

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    AdapterDevice* adapter = AdapterOf(device);
    if (adapter == nullptr) // another device of the adapter driver: nothing of Port Class's
        return Complete(irp, irp->IoStatus.Status);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return Start(adapter, irp);
    case IRP_MN_STOP_DEVICE:
        TearDownSubdevices(adapter);
        return PassDownSucceeded(adapter, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        MarkGone(adapter);
        TearDownSubdevices(adapter);
        return PassDownSucceeded(adapter, irp);
    case IRP_MN_REMOVE_DEVICE:
        return RemoveAdapter(adapter, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return PassDownSucceeded(adapter, irp);
    default: // the interface queries among them: the bus answers
        return PassDown(adapter, irp);
    }
}

} // namespace platform::portcls

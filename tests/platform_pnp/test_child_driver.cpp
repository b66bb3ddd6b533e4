// A tiny function driver for the test bus's child, built as its own driver image: at start it asks its
// own stack for the bus's direct-call interface (IRP_MN_QUERY_INTERFACE built with
// IoBuildSynchronousFsdRequest) and keeps the reference until its device is removed; it registers a
// device interface with a reference string and enables it while started; it passes power requests
// down and announces its device power state; files opened on its device are logged.
#include "tests/platform_pnp/test_driver_kit.h"
#include "tests/platform_pnp/test_ids.h"

#include "platform/kernel/device_interface.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/power.h"
#include "platform/kernel/rtl_string.h"

using namespace pnptest;

namespace {

// Handles the child's function device, which sits above the PDO made by the test bus. A start goes
// down first, then fetches the bus's interface through QueryBusLink and enables the device
// interface; a removal gives both back before the device is deleted. A nonzero busLink.Size marks
// a held reference, so a restart does not fetch a second one and ReleaseBusLink drops it once.
// Other Plug and Play and power requests are passed to the lower device, while file requests are
// completed here.
struct Extension {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    UNICODE_STRING link;
    INTERFACE busLink; // Size 0 until the query succeeded
};

// Asks the top of the device's own stack for the bus's interface.
NTSTATUS QueryBusLink(Extension* x) {
    // The query enters at the top, so it passes through this driver's own DispatchPnp on its way
    // to the PDO. The reference keeps the top device alive until the call is over.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(x->self);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &done, &iosb)) {
        // Drivers that do not know a Plug and Play request leave its status alone, so this value
        // makes an unanswered query fail.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
        s->MinorFunction = IRP_MN_QUERY_INTERFACE;
        s->Parameters.QueryInterface.InterfaceType = &kLinkInterface;
        s->Parameters.QueryInterface.Size = sizeof(INTERFACE);
        s->Parameters.QueryInterface.Version = 1;
        s->Parameters.QueryInterface.Interface = &x->busLink;
        s->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
        status = IoCallDriver(top, irp);
        if (status == STATUS_PENDING) {
            // The event, the status block and the IRP's results live in this stack frame or in x,
            // so the function may not return before completion. The I/O manager frees an IRP built
            // this way, so it is not freed here.
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
    }
    ObDereferenceObject(top);
    // Restores the marker for "no link" in case the buffer was touched by a query that failed.
    if (!NT_SUCCESS(status))
        x->busLink.Size = 0;
    return status;
}

void ReleaseBusLink(Extension* x) {
    if (x->busLink.Size != 0) {
        // Calls straight into the bus driver and lowers the count that blocks its query-remove.
        x->busLink.InterfaceDereference(x->busLink.Context);
        x->busLink.Size = 0;
    }
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    auto* x = static_cast<Extension*>(device->DeviceExtension);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    LogPnp("child", irp);
    NTSTATUS status = STATUS_SUCCESS;
    switch (s->MinorFunction) {
    case IRP_MN_START_DEVICE:
        // The lower drivers must be started before the stack is asked for the interface.
        status = ForwardAndWait(x->lower, irp);
        // After a stop and restart the link is still held and the query is skipped. A missing link
        // is logged but does not fail the start.
        if (NT_SUCCESS(status) && x->busLink.Size == 0)
            PnpTestLog(NT_SUCCESS(QueryBusLink(x)) ? "child: link acquired" : "child: no link");
        if (NT_SUCCESS(status))
            status = IoSetDeviceInterfaceState(&x->link, TRUE);
        return Complete(irp, status);
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        // The bus link is kept here; it is given back on the remove request.
        IoSetDeviceInterfaceState(&x->link, FALSE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(x->lower, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(x->lower, irp);
    case IRP_MN_REMOVE_DEVICE:
        IoSetDeviceInterfaceState(&x->link, FALSE);
        // Released before the request goes down, so the bus's count has dropped before the lower
        // device is removed.
        ReleaseBusLink(x);
        irp->IoStatus.Status = STATUS_SUCCESS;
        status = PassDown(x->lower, irp);
        RtlFreeUnicodeString(&x->link);
        // The device is detached and then deleted. Deletion comes last because x lives in the
        // device's extension.
        IoDetachDevice(x->lower);
        IoDeleteDevice(device);
        return status;
    default:
        return PassDown(x->lower, irp);
    }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    auto* x = static_cast<Extension*>(device->DeviceExtension);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    LogPower("child", irp);
    // A system power request and every query pass through without changing the recorded state.
    if (s->MinorFunction == IRP_MN_SET_POWER && s->Parameters.Power.Type == DevicePowerState)
        PoSetPowerState(device, DevicePowerState, s->Parameters.Power.State);
    // Must come before the skip, because it works on the current stack location.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(x->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PnpTestLog("child: AddDevice");
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    UNICODE_STRING link{};
    const NTSTATUS status =
        AddFunctionDevice(driver, pdo, sizeof(Extension), kChildInterface, u"wave", &fdo, &lower, &link);
    if (NT_SUCCESS(status)) {
        auto* x = static_cast<Extension*>(fdo->DeviceExtension);
        x->self = fdo;
        x->lower = lower;
        // The extension takes over the string buffer, and the remove request frees it.
        x->link = link;
    }
    return status;
}

// Files opened on the device: logged, and always answered (also after a surprise removal).
NTSTATUS DispatchFile(PDEVICE_OBJECT, PIRP irp) {
    // Read before the request is completed, because the IRP may not be used afterwards.
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    PnpTestLog(major == IRP_MJ_CREATE    ? "child: CREATE"
               : major == IRP_MJ_CLEANUP ? "child: CLEANUP"
                                         : "child: CLOSE");
    return Complete(irp, STATUS_SUCCESS);
}

void DriverUnload(PDRIVER_OBJECT) {
    PnpTestLog("child: DriverUnload");
}

} // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver,
                                                                       PUNICODE_STRING) {
    PnpTestLog("child: DriverEntry");
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchFile;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchFile;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchFile;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = DriverUnload;
    return STATUS_SUCCESS;
}

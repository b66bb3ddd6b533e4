// usbdriver's image entry: DriverEntry installs the dispatch routines and add-device. Each dispatch
// routine tells the function device and the child device apart by the extension's IsPdo word and
// hands the request to that device's handler. IRQL: PASSIVE_LEVEL for every routine here.
#include "platform/kernel/debug_print.h"
#include "platform/kernel/io.h"
#include "usbdriver/child_pdo.h"
#include "usbdriver/fdo_pnp.h"
#include "usbdriver/power.h"

namespace {

inline constexpr UCHAR WDM_MAJOR = 6;
inline constexpr UCHAR WDM_MINOR = 0;

void DriverUnload(PDRIVER_OBJECT) {
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "DRV DriverUnload >>>>>>\n");
}

// Create and close of the function device count open handles, without the remove lock.
NTSTATUS DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp) {
    UsbFdoExtension* ext = FdoExtension(device);
    if (ext == nullptr)
        return PdoOtherRequest(device, irp);
    const bool create = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE;
    InterlockedExchangeAdd(&ext->openCount, create ? 1 : -1);
    irp->IoStatus.Information = 0;
    return CompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchCleanupAny(PDEVICE_OBJECT device, PIRP irp) {
    return FdoExtension(device) != nullptr ? FdoCleanup(device, irp) : PdoOtherRequest(device, irp);
}

NTSTATUS DispatchDeviceControlAny(PDEVICE_OBJECT device, PIRP irp) {
    return FdoExtension(device) != nullptr ? FdoDeviceControl(device, irp) : PdoOtherRequest(device, irp);
}

// System control: the function device passes it down; the child answers it with its status.
NTSTATUS DispatchPassDown(PDEVICE_OBJECT device, PIRP irp) {
    UsbFdoExtension* ext = FdoExtension(device);
    if (ext == nullptr)
        return PdoOtherRequest(device, irp);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lowerDevice, irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    return FdoExtension(device) != nullptr ? FdoPnp(device, irp) : PdoPnp(device, irp);
}

} // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver,
                                                                       PUNICODE_STRING) {
    if (!IoIsWdmVersionAvailable(WDM_MAJOR, WDM_MINOR))
        return STATUS_UNSUCCESSFUL;
    driver->DriverUnload = DriverUnload;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanupAny;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControlAny;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchPassDown;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    IoRegisterDriverReinitialization(driver, DriverReinitialize, nullptr);
    return STATUS_SUCCESS;
}

// Plug and Play, power, WMI and cleanup requests that reach a USB device's PDO (the bottom of its
// stack). For now the PDO answers the state changes and queries a bus driver always answers with
// success and leaves every other request's status as it came; the Plug and Play manager builds on this.
// Its bus relations add the device's functions (functions.cpp), whose PDOs have requests of their own.
// A PDO lives until Plug and Play is done with it: IRP_MN_REMOVE_DEVICE of a device that has been
// unplugged (the manager's last one) deletes the PDO once no device is attached on it any more (at
// once, or at the next plug or unplug, or at shutdown); a remove before the unplug (after a failed start,
// a disable) leaves it for that last one. A deleted PDO that is still referenced answers what it is
// sent without its device. PASSIVE_LEVEL (power: <= DISPATCH_LEVEL).
#include "platform/kernel/pnp.h"
#include "platform/usb/internal/host_controller.h"

#include "platform/kernel/internal/io_manager.h"

#include <algorithm>

namespace platform::usb {

namespace {

NTSTATUS Answer(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

} // namespace

bool AnsweredWithSuccess(UCHAR minor) {
    switch (minor) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
    // The capabilities record stays as the sender initialised it until the bus fills it.
    case IRP_MN_QUERY_CAPABILITIES:
        return true;
    default:
        return false;
    }
}

namespace {

// The device-state table a test gave the device, into its capabilities record.
void ReportDeviceStates(UsbDevice* dev, PDEVICE_CAPABILITIES caps) {
    if (caps == nullptr)
        return;
    std::lock_guard<std::mutex> guard(Bus().lock);
    for (std::size_t s = 0; s < dev->deviceStates.size() && s < PowerSystemMaximum; ++s)
        caps->DeviceState[s] = dev->deviceStates[s];
}

} // namespace

NTSTATUS DispatchPdoPnp(PDEVICE_OBJECT pdo, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const UCHAR minor = stack->MinorFunction;
    if (static_cast<PdoExtension*>(pdo->DeviceExtension)->functionPdo)
        return DispatchFunctionPnp(pdo, irp);
    UsbDevice* dev = DeviceOfPdo(pdo);
    if (dev == nullptr) // deleted, and still referenced by someone who sent it this
        return Answer(irp, minor == IRP_MN_REMOVE_DEVICE ? STATUS_SUCCESS : irp->IoStatus.Status);
    if (minor == IRP_MN_QUERY_DEVICE_RELATIONS && stack->Parameters.QueryDeviceRelations.Type == BusRelations)
        return Answer(irp, AddFunctionRelations(dev, irp));
    bool deleteNow = false;
    if (minor == IRP_MN_REMOVE_DEVICE) {
        HostController& bus = Bus();
        std::lock_guard<std::mutex> guard(bus.lock);
        dev->removed = true;
        dev->removedGone = dev->removedGone || dev->model == nullptr;
        deleteNow = dev->removedGone && !platform::io::HasUpperDevice(pdo);
    }
    if (minor == IRP_MN_QUERY_CAPABILITIES)
        ReportDeviceStates(dev,
                           IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities);
    const NTSTATUS status = Answer(irp, AnsweredWithSuccess(minor) ? STATUS_SUCCESS : irp->IoStatus.Status);
    if (deleteNow)
        DeleteUsbDevice(dev);
    return status;
}

NTSTATUS DispatchPdoPower(PDEVICE_OBJECT, PIRP irp) {
    return Answer(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchPdoSuccess(PDEVICE_OBJECT, PIRP irp) {
    return Answer(irp, STATUS_SUCCESS);
}

void DeleteRemovedDevices() {
    HostController& bus = Bus();
    std::vector<UsbDevice*> done;
    std::vector<UsbDevice*> all;
    {
        std::lock_guard<std::mutex> guard(bus.lock);
        for (auto& dev : bus.devices) {
            all.push_back(dev.get());
            if (dev->removedGone && !platform::io::HasUpperDevice(dev->pdo))
                done.push_back(dev.get());
        }
    }
    for (UsbDevice* dev : all)
        DeleteFunctions(*dev, false);
    for (UsbDevice* dev : done)
        DeleteUsbDevice(dev);
}

void DeleteUsbDevice(UsbDevice* dev) {
    HostController& bus = Bus();
    std::unique_ptr<UsbDevice> owned;
    std::deque<PendingControl> orphans;
    {
        std::lock_guard<std::mutex> guard(bus.lock);
        FailDeviceGone(bus, *dev);
        auto it = std::find_if(bus.devices.begin(), bus.devices.end(),
                               [dev](const std::unique_ptr<UsbDevice>& d) { return d.get() == dev; });
        if (it != bus.devices.end()) {
            owned = std::move(*it);
            bus.devices.erase(it);
        }
        for (auto p = bus.pendingControl.begin(); p != bus.pendingControl.end();) {
            if (p->device == dev) {
                orphans.push_back(*p);
                p = bus.pendingControl.erase(p);
            } else {
                ++p;
            }
        }
    }
    if (owned != nullptr)
        DeleteFunctions(*owned, true);
    for (const PendingControl& p : orphans) {
        auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(p.irp)->Parameters.Others.Argument1);
        urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
        Answer(p.irp, STATUS_DEVICE_NOT_CONNECTED);
    }
    if (owned != nullptr) {
        static_cast<PdoExtension*>(owned->pdo->DeviceExtension)->device = nullptr; // the PDO outlives it
        IoDeleteDevice(owned->pdo);
    }
}

} // namespace platform::usb

/*
 * Runs a bus with one child on the simulated machine: the constructor registers the adapter image
 * for the child's id and loads the driver, plug creates and reports the child, and unplug marks it
 * lost before reporting it gone. The mark is a bool in the child's device extension, shared with
 * ChildPnp, which deletes the device on removal only when it is set.
 */
#include "tests/platform_ks/ks_bus.h"

#include "tests/platform_ks/ks_test_adapter.h"

#include "platform/kernel/power.h"
#include "platform/sim/io.h"
#include "platform/sim/pnp.h"

namespace kstest {
namespace {

// Returns its own parameter rather than the IRP's field, because the IRP may be freed once
// IoCompleteRequest has it.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The child's extension: whether the bus lost it (its removal then deletes it).
NTSTATUS ChildPnp(PDEVICE_OBJECT device, PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_REMOVE_DEVICE: {
        const bool gone = *static_cast<bool*>(device->DeviceExtension);
        Complete(irp, STATUS_SUCCESS);
        if (gone)
            IoDeleteDevice(device);
        return STATUS_SUCCESS;
    }
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        return Complete(irp, STATUS_SUCCESS);
    default:
        // A bus driver completes a PnP request it does not handle with the status already in the
        // IRP.
        return Complete(irp, irp->IoStatus.Status);
    }
}

NTSTATUS ChildPower(PDEVICE_OBJECT, PIRP irp) {
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    // Comes before completion, while the IRP still belongs to this driver.
    PoStartNextPowerIrp(irp);
    return Complete(irp, minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER ? STATUS_SUCCESS
                                                                                  : irp->IoStatus.Status);
}

NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_PNP] = ChildPnp;
    driver->MajorFunction[IRP_MJ_POWER] = ChildPower;
    return STATUS_SUCCESS;
}

} // namespace

KsBus::KsBus(const std::string& adapterImage) {
    sim::pnp::registerDriver(kService, adapterImage, {"PCKS\\AUDIO"});
    driver_ = sim::io::loadDriver("kstestbus", BusEntry);
}

KsBus::~KsBus() {
    if (plugged())
        unplug();
    // The child's removal runs ChildPnp, so the driver has to stay loaded until that is done.
    sim::pnp::waitIdle();
    sim::io::unloadDriver(driver_);
}

void KsBus::plug() {
    child_ = sim::io::createDevice(driver_, sizeof(bool), FILE_DEVICE_BUS_EXTENDER);
    sim::pnp::reportDevice(child_, {"PCKS\\AUDIO"}, "1");
}

void KsBus::unplug() {
    *static_cast<bool*>(child_->DeviceExtension) = true;
    PDEVICE_OBJECT child = child_;
    // Cleared before the report, so plugged() is already false and the destructor does not unplug
    // a second time.
    child_ = nullptr;
    sim::pnp::reportDeviceGone(child);
}

} // namespace kstest

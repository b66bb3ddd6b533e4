/*
 * Two small in-process drivers and the object that feeds them devices. The bus driver answers id
 * queries from the Device record its PDO extension points at and grants the state changes it
 * knows; the function driver attaches above a PDO, registers the control interface class and turns
 * it on or off as start and removal requests pass through. ControllerDevices owns the records and
 * the PDOs: add fills a record, reports its PDO and waits for Plug and Play to settle, and the
 * destructor takes the devices away again before it unloads the bus.
 */
#include "tests/platform_hid/controller_devices.h"

#include "common/control_interface.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/internal/pnp_manager.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/rtl_string.h"
#include "platform/sim/io.h"

#include <gtest/gtest.h>

namespace hidtest {

// Kept behind a unique_ptr so that its address stays fixed while devices_ grows; the PDO extension
// holds that raw address.
struct ControllerDevices::Device {
    std::u16string deviceId;
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string instanceId;
    PDEVICE_OBJECT pdo = nullptr;
};

namespace {

constexpr ULONG kTag = PoolTag("TCtl");

struct PdoExtension {
    ControllerDevices::Device* device;
};

struct FdoExtension {
    PDEVICE_OBJECT lower;
    UNICODE_STRING link;
};

// A zero information leaves the IRP's own value alone. The status is returned from the parameter
// because the IRP may be gone once it is completed.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    if (information != 0)
        irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The bus's PDOs: identifiers from the device; every state change succeeds.
NTSTATUS BusPnp(PDEVICE_OBJECT pdo, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    const ControllerDevices::Device& d = *static_cast<PdoExtension*>(pdo->DeviceExtension)->device;
    switch (s->MinorFunction) {
    case IRP_MN_QUERY_ID:
        switch (s->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            return Complete(irp, STATUS_SUCCESS, platform::pnp::StringAnswer({d.deviceId}, false, kTag));
        case BusQueryHardwareIDs:
            return Complete(irp, STATUS_SUCCESS, platform::pnp::StringAnswer(d.hardwareIds, true, kTag));
        case BusQueryCompatibleIDs:
            return Complete(irp, STATUS_SUCCESS, platform::pnp::StringAnswer(d.compatibleIds, true, kTag));
        case BusQueryInstanceID:
            return Complete(irp, STATUS_SUCCESS, platform::pnp::StringAnswer({d.instanceId}, false, kTag));
        default:
            break;
        }
        break;
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_CAPABILITIES:
        // Removal deletes nothing here: the PDO belongs to ControllerDevices, whose destructor
        // deletes it.
        return Complete(irp, STATUS_SUCCESS);
    default:
        break;
    }
    // Requests and id types not handled above go back with the status they arrived with, which
    // tells the sender that nobody answered.
    return Complete(irp, irp->IoStatus.Status);
}

NTSTATUS BusSuccess(PDEVICE_OBJECT, PIRP irp) {
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_PNP] = BusPnp;
    driver->MajorFunction[IRP_MJ_POWER] = BusSuccess;
    return STATUS_SUCCESS;
}

// Halts the completion so that FunctionPnp gets the IRP back; it must then complete the IRP
// itself. The context is an event on FunctionPnp's stack.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The function driver: the control interface, enabled while started.
NTSTATUS FunctionPnp(PDEVICE_OBJECT fdo, PIRP irp) {
    auto* ext = static_cast<FdoExtension*>(fdo->DeviceExtension);
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_START_DEVICE) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // The bus must start first, so the IRP is sent down with a completion routine. That needs
        // a stack location of its own, hence a copy rather than a skip.
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
        if (IoCallDriver(ext->lower, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        NTSTATUS status = irp->IoStatus.Status;
        if (NT_SUCCESS(status)) {
            status = IoSetDeviceInterfaceState(&ext->link, TRUE);
            // An interface that was already enabled is no failure of the start.
            status = status == STATUS_OBJECT_NAME_EXISTS ? STATUS_SUCCESS : status;
        }
        return Complete(irp, status);
    }
    // The interface goes off before the request travels down, while the stack below is still
    // whole. A surprise removal followed by a remove disables it twice, and the result is ignored.
    if (minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_REMOVE_DEVICE)
        IoSetDeviceInterfaceState(&ext->link, FALSE);
    if (minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL ||
        minor == IRP_MN_QUERY_REMOVE_DEVICE)
        irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(ext->lower, irp);
    // Runs after the lower driver has seen the removal. The FDO goes last because ext lives inside
    // it, and status was saved because the IRP may no longer exist.
    if (minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(ext->lower);
        RtlFreeUnicodeString(&ext->link);
        IoDeleteDevice(fdo);
    }
    return status;
}

NTSTATUS FunctionSuccess(PDEVICE_OBJECT, PIRP irp) {
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS FunctionPower(PDEVICE_OBJECT fdo, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(static_cast<FdoExtension*>(fdo->DeviceExtension)->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(FdoExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;
    auto* ext = static_cast<FdoExtension*>(fdo->DeviceExtension);
    status = IoRegisterDeviceInterface(pdo, &GUID_DEVINTERFACE_CONTROL, nullptr, &ext->link);
    if (NT_SUCCESS(status))
        ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    // Attaching is tried only after registration succeeded, so on either failure there is nothing
    // to detach.
    if (!NT_SUCCESS(status) || ext->lower == nullptr) {
        IoDeleteDevice(fdo);
        return NT_SUCCESS(status) ? STATUS_DEVICE_REMOVED : status;
    }
    // A device created in AddDevice must clear this flag itself; until then it cannot be opened or
    // attached to.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS FunctionEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_PNP] = FunctionPnp;
    driver->MajorFunction[IRP_MJ_POWER] = FunctionPower;
    driver->MajorFunction[IRP_MJ_CREATE] = FunctionSuccess;
    driver->MajorFunction[IRP_MJ_CLOSE] = FunctionSuccess;
    driver->MajorFunction[IRP_MJ_CLEANUP] = FunctionSuccess;
    driver->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

std::vector<std::u16string> Wide(const std::vector<std::string>& v) {
    std::vector<std::u16string> out;
    for (const std::string& s : v)
        out.push_back(platform::utf16::FromUtf8(s));
    return out;
}

} // namespace

ControllerDevices::ControllerDevices() {
    bus_ = sim::io::loadDriver("hidtest_bus", BusEntry);
}

// Every device is reported gone before the single wait, so the function driver has let go when the
// PDOs are deleted. The records go after the PDOs that point at them.
ControllerDevices::~ControllerDevices() {
    for (auto& d : devices_)
        sim::pnp::reportDeviceGone(d->pdo);
    sim::pnp::waitIdle();
    for (auto& d : devices_)
        IoDeleteDevice(d->pdo);
    devices_.clear();
    sim::io::unloadDriver(bus_);
}

void ControllerDevices::registerService(const std::string& service, const std::vector<std::string>& ids,
                                        const sim::pnp::DriverPackage* package) {
    sim::pnp::registerDriver(service, FunctionEntry, ids, "", package);
}

std::string ControllerDevices::add(const std::vector<std::string>& hardwareIds,
                                   const std::vector<std::string>& compatibleIds) {
    auto d = std::make_unique<Device>();
    d->hardwareIds = Wide(hardwareIds);
    d->compatibleIds = Wide(compatibleIds);
    d->deviceId = d->hardwareIds.empty() ? u"TESTBUS\\NOIDS" : d->hardwareIds.front();
    // Counts from 1 and never repeats, since devices_ only grows until the destructor. A third
    // device without hardware ids gets the path TESTBUS\NOIDS\3.
    d->instanceId = platform::utf16::FromUtf8(std::to_string(devices_.size() + 1));
    d->pdo = sim::io::createDevice(bus_, sizeof(PdoExtension));
    // Must precede reportDevice, because the id queries that follow it read the record through
    // this pointer.
    static_cast<PdoExtension*>(d->pdo->DeviceExtension)->device = d.get();
    sim::pnp::reportDevice(d->pdo);
    sim::pnp::waitIdle();
    const std::u16string path = d->deviceId + u"\\" + d->instanceId;
    devices_.push_back(std::move(d));
    return platform::utf16::ToUtf8(path.data(), path.size());
}

} // namespace hidtest

// The HID class driver's shell: its service (registered at every boot, served by the platform itself),
// its entry, AddDevice, and the Plug and Play and power requests of its function devices. PASSIVE_LEVEL
// except where stated.
//
// Life of a collection. AddDevice attaches a function device on the PDO and picks the transport by what
// the PDO is. IRP_MN_START_DEVICE (after the PDO started) reads the identity and report descriptor,
// registers and enables the collection's device interface and starts the input reports. Stop and
// surprise removal disable the interface and stop the input; the pending reads fail. IRP_MN_REMOVE_DEVICE
// waits for the requests inside the driver, detaches and deletes the device; opens that outlive it fail
// their requests until they close, and the last close frees what the device kept.
#include "platform/hid/internal/hid_class.h"
#include "platform/hid/internal/report_descriptor.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/internal/driver_loader.h"
#include "platform/kernel/internal/io_manager.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/pnp_manager.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/kernel/power.h"
#include "platform/kernel/rtl_string.h"

#include <algorithm>
#include <new>

namespace platform::hid {
namespace {

const char16_t kServiceName[] = u"HidClass";
// The device setup class of HID devices.
const char16_t kHidSetupClass[] = u"{745a17a0-74d3-11d0-b6fe-00a0c90f57da}";

std::mutex g_collectionsLock;       // guards g_collections
std::vector<HidFdo*> g_collections; // started or stopped collections, oldest first

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS PassDown(HidFdo& fdo, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(fdo.lower, irp);
}

NTSTATUS SignalForward(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(HidFdo& fdo, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalForward, &done, TRUE, TRUE, TRUE);
    IoCallDriver(fdo.lower, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

void Listed(HidFdo& fdo, bool listed) {
    std::lock_guard<std::mutex> guard(g_collectionsLock);
    auto it = std::find(g_collections.begin(), g_collections.end(), &fdo);
    if (listed && it == g_collections.end())
        g_collections.push_back(&fdo);
    else if (!listed && it != g_collections.end())
        g_collections.erase(it);
}

NTSTATUS StartCollection(HidFdo& fdo) {
    NTSTATUS status = fdo.transport->Identify(fdo);
    if (NT_SUCCESS(status) && !ParseReportDescriptor(fdo.reportDescriptor.data(),
                                                     static_cast<std::uint32_t>(fdo.reportDescriptor.size()),
                                                     &fdo.caps, &fdo.reportIds))
        status = STATUS_DEVICE_CONFIGURATION_ERROR;
    if (NT_SUCCESS(status) && fdo.link.Buffer == nullptr) {
        status = IoRegisterDeviceInterface(fdo.pdo, &GUID_DEVINTERFACE_HID, nullptr, &fdo.link);
        if (NT_SUCCESS(status)) {
            fdo.path = u"\\\\?\\" + std::u16string(fdo.link.Buffer + 4, fdo.link.Length / sizeof(WCHAR) - 4);
        }
    }
    if (NT_SUCCESS(status)) {
        std::lock_guard<std::mutex> guard(fdo.lock);
        fdo.state = CollectionState::Started; // input reports are taken from here on
    }
    const bool input = NT_SUCCESS(status) && NT_SUCCESS(status = fdo.transport->StartInput(fdo));
    if (NT_SUCCESS(status)) {
        status = IoSetDeviceInterfaceState(&fdo.link, TRUE);
        if (status == STATUS_OBJECT_NAME_EXISTS)
            status = STATUS_SUCCESS;
    }
    if (NT_SUCCESS(status)) {
        Listed(fdo, true);
    } else {
        {
            std::lock_guard<std::mutex> guard(fdo.lock);
            fdo.state = CollectionState::Stopped;
        }
        if (input)
            fdo.transport->StopInput(fdo);
    }
    return status;
}

// Leaves the started state (for a stop, a surprise removal or a removal): the interface goes, the input
// stops and the pending reads fail.
void LeaveStarted(HidFdo& fdo, CollectionState next, NTSTATUS readStatus) {
    bool wasStarted = false;
    {
        std::lock_guard<std::mutex> guard(fdo.lock);
        wasStarted = fdo.state == CollectionState::Started;
        if (fdo.state != CollectionState::Removed)
            fdo.state = next;
    }
    if (wasStarted) {
        Listed(fdo, false);
        IoSetDeviceInterfaceState(&fdo.link, FALSE);
        fdo.transport->StopInput(fdo);
    }
    FailPendingReads(fdo, readStatus);
}

void RemoveCollection(HidFdo& fdo) {
    LeaveStarted(fdo, CollectionState::Removed, STATUS_DEVICE_NOT_CONNECTED);
    std::unique_lock<std::mutex> guard(fdo.lock);
    fdo.state = CollectionState::Removed;
    fdo.idle.wait(guard, [&] { return fdo.busy == 0; });
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    HidFdo& fdo = *FdoOf(device);
    NTSTATUS status = STATUS_SUCCESS;
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        status = ForwardAndWait(fdo, irp);
        if (NT_SUCCESS(status))
            status = StartCollection(fdo);
        return Complete(irp, status);
    case IRP_MN_STOP_DEVICE:
        LeaveStarted(fdo, CollectionState::Stopped, STATUS_DEVICE_NOT_READY);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(fdo, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        LeaveStarted(fdo, CollectionState::Gone, STATUS_DEVICE_NOT_CONNECTED);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(fdo, irp);
    case IRP_MN_REMOVE_DEVICE: {
        RemoveCollection(fdo);
        irp->IoStatus.Status = STATUS_SUCCESS;
        status = PassDown(fdo, irp);
        IoDetachDevice(fdo.lower);
        if (fdo.link.Buffer != nullptr)
            RtlFreeUnicodeString(&fdo.link);
        DestroyIfDone(fdo);
        IoDeleteDevice(device);
        return status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(fdo, irp);
    default:
        return PassDown(fdo, irp);
    }
}

// <= DISPATCH_LEVEL.
NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(FdoOf(device)->lower, irp);
}

NTSTATUS DispatchPassDown(PDEVICE_OBJECT device, PIRP irp) {
    return PassDown(*FdoOf(device), irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(HidFdo), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto* fdo = new (device->DeviceExtension) HidFdo;
    fdo->self = device;
    fdo->pdo = pdo;
    fdo->transport = MakeVirtualTransport(pdo);
    if (fdo->transport == nullptr)
        fdo->transport = MakeUsbTransport();
    fdo->lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (fdo->lower == nullptr) {
        fdo->~HidFdo();
        IoDeleteDevice(device);
        return STATUS_DEVICE_DOES_NOT_EXIST;
    }
    device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void DriverUnload(PDRIVER_OBJECT) {}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchPassDown;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = DriverUnload;
    return STATUS_SUCCESS;
}

void Boot() {
    platform::pnp::RunOnPnpThread([] {
        platform::loader::Service service;
        service.name = kServiceName;
        service.hardwareIds = {u"USB\\Class_03", u"VIRTUAL_HID\\COLLECTION"};
        service.classGuid = kHidSetupClass;
        service.builtInEntry = DriverEntry;
        platform::loader::RegisterService(service);
    });
    std::lock_guard<std::mutex> guard(g_collectionsLock);
    g_collections.clear();
}

const bool g_registered = [] {
    // After the Plug and Play manager's thread has started.
    platform::RegisterMachineHook({"HID class driver", 415, &Boot, nullptr});
    return true;
}();

} // namespace

std::vector<CollectionView> Collections() {
    std::vector<CollectionView> out;
    std::lock_guard<std::mutex> guard(g_collectionsLock);
    for (HidFdo* fdo : g_collections) {
        const std::shared_ptr<DeviceNode> node = platform::io::GetDeviceNode(fdo->pdo);
        out.push_back({fdo->path, node != nullptr ? node->instancePath : std::u16string(), fdo->vendorId,
                       fdo->productId, fdo->version, fdo->caps.InputReportByteLength,
                       fdo->caps.OutputReportByteLength, fdo->transport->IsVirtual(), fdo->pdo});
    }
    return out;
}

bool SetFaults(const std::u16string& path, const Faults& faults) {
    auto fold = [](std::u16string s) {
        for (char16_t& c : s)
            c = c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
        return s;
    };
    std::lock_guard<std::mutex> guard(g_collectionsLock);
    for (HidFdo* fdo : g_collections) {
        if (fold(fdo->path) == fold(path)) {
            std::lock_guard<std::mutex> fdoGuard(fdo->lock);
            fdo->faults = faults;
            return true;
        }
    }
    return false;
}

} // namespace platform::hid

// Virtual HID devices: HID devices that live in the platform itself rather than on the USB bus, for
// tests and the rig (sim::hid). Each has a PDO of the platform's "VirtualHid" bus, reported to Plug and
// Play as VIRTUAL_HID\VID_xxxx&PID_xxxx (compatible id VIRTUAL_HID\COLLECTION, which the HID class driver
// serves), and a report descriptor made from its report lengths: one vendor collection with an input
// and an output report of 8-bit fields, no report ids. What the class driver writes to it is kept with
// the machine time; its input reports come from sim::hid. A device that leaves is deleted once Plug and
// Play has removed it; what is left goes at machine shutdown.
#include "platform/hid/internal/hid_class.h"
#include "platform/kernel/internal/io_manager.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/pnp_manager.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/pool.h"

#include <algorithm>
#include <cstdio>

namespace platform::hid {
namespace {

constexpr ULONG kIdTag = PoolTag("VHid"); // identifier answers, freed by Plug and Play
const char16_t kDescription[] = u"Virtual HID device";

struct VirtualDevice {
    VirtualDeviceSpec spec;
    unsigned serial = 0;
    PDEVICE_OBJECT pdo = nullptr;
    std::mutex lock;       // guards the members below; held while an input report is delivered
    HidFdo* fdo = nullptr; // the class driver's device, while its input runs
    std::vector<VirtualReport> output;
    bool present = true;  // false once sim::hid took it out
    bool removed = false; // IRP_MN_REMOVE_DEVICE seen
};

struct PdoExtension {
    VirtualDevice* device;
};

std::mutex g_lock; // guards the two below
PDRIVER_OBJECT g_driver = nullptr;
std::vector<std::unique_ptr<VirtualDevice>> g_devices;
unsigned g_nextSerial = 1;

VirtualDevice* DeviceOf(PDEVICE_OBJECT pdo) {
    return static_cast<PdoExtension*>(pdo->DeviceExtension)->device;
}

std::u16string Text(const char* format, unsigned a, unsigned b = 0) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, a, b);
    return platform::utf16::FromUtf8(buffer);
}

NTSTATUS Answer(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    if (NT_SUCCESS(status) && information != 0)
        irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Deletes the devices that left and were removed, on the Plug and Play thread once the removal is over.
void PostCleanup() {
    platform::pnp::PostToPnpThread([] {
        std::vector<std::unique_ptr<VirtualDevice>> done;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            for (auto it = g_devices.begin(); it != g_devices.end();) {
                std::lock_guard<std::mutex> deviceGuard((*it)->lock);
                if (!(*it)->present && (*it)->removed && (*it)->pdo->AttachedDevice == nullptr) {
                    done.push_back(std::move(*it));
                    it = g_devices.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& d : done)
            IoDeleteDevice(d->pdo);
    });
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT pdo, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    VirtualDevice& d = *DeviceOf(pdo);
    ULONG_PTR answer = 0;
    NTSTATUS status = irp->IoStatus.Status;
    const std::u16string id = Text("VIRTUAL_HID\\VID_%04X&PID_%04X", d.spec.vendorId, d.spec.productId);
    switch (s->MinorFunction) {
    case IRP_MN_QUERY_ID:
        switch (s->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            answer = platform::pnp::StringAnswer({id}, false, kIdTag);
            break;
        case BusQueryHardwareIDs:
            answer = platform::pnp::StringAnswer({id}, true, kIdTag);
            break;
        case BusQueryCompatibleIDs:
            answer = platform::pnp::StringAnswer({u"VIRTUAL_HID\\COLLECTION"}, true, kIdTag);
            break;
        case BusQueryInstanceID:
            answer = platform::pnp::StringAnswer({Text("%u", d.serial)}, false, kIdTag);
            break;
        default:
            break;
        }
        if (answer != 0)
            status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_DEVICE_TEXT:
        if (s->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
            answer = platform::pnp::StringAnswer({kDescription}, false, kIdTag);
            status = answer != 0 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        }
        break;
    case IRP_MN_REMOVE_DEVICE: {
        std::lock_guard<std::mutex> guard(d.lock);
        d.removed = true;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_CAPABILITIES:
        status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    const bool removal = s->MinorFunction == IRP_MN_REMOVE_DEVICE;
    status = Answer(irp, status, answer);
    if (removal)
        PostCleanup();
    return status;
}

NTSTATUS DispatchSuccess(PDEVICE_OBJECT, PIRP irp) {
    return Answer(irp, STATUS_SUCCESS, 0);
}

NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchSuccess;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSuccess;
    return STATUS_SUCCESS;
}

// The report descriptor of a device with these report lengths (bytes without the id byte).
std::vector<UCHAR> ReportDescriptor(ULONG input, ULONG output) {
    auto count = [](std::vector<UCHAR>& d, ULONG n) {
        d.insert(d.end(),
                 {0x96, static_cast<UCHAR>(n), static_cast<UCHAR>(n >> 8)}); // Report Count (2 bytes)
    };
    std::vector<UCHAR> d = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,
                            0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08};
    if (input > 0) {
        count(d, input);
        d.insert(d.end(), {0x09, 0x02, 0x81, 0x02}); // Usage 2, Input (Data, Variable, Absolute)
    }
    if (output > 0) {
        count(d, output);
        d.insert(d.end(), {0x09, 0x03, 0x91, 0x02}); // Usage 3, Output (Data, Variable, Absolute)
    }
    d.push_back(0xC0);
    return d;
}

class VirtualTransport final : public Transport {
public:
    explicit VirtualTransport(VirtualDevice* device) : device_(device) {}

    NTSTATUS Identify(HidFdo& fdo) override {
        fdo.vendorId = device_->spec.vendorId;
        fdo.productId = device_->spec.productId;
        fdo.version = device_->spec.version;
        fdo.reportDescriptor =
            ReportDescriptor(device_->spec.inputReportBytes, device_->spec.outputReportBytes);
        return STATUS_SUCCESS;
    }
    NTSTATUS StartInput(HidFdo& fdo) override {
        std::lock_guard<std::mutex> guard(device_->lock);
        device_->fdo = &fdo;
        return STATUS_SUCCESS;
    }
    void StopInput(HidFdo&) override {
        std::lock_guard<std::mutex> guard(device_->lock); // waits for a delivery under way
        device_->fdo = nullptr;
    }
    NTSTATUS WriteReport(HidFdo&, const UCHAR* report, ULONG length) override {
        std::lock_guard<std::mutex> guard(device_->lock);
        if (!device_->present)
            return STATUS_DEVICE_NOT_CONNECTED;
        device_->output.push_back({KeQueryInterruptTime() / 10, std::vector<UCHAR>(report, report + length)});
        return STATUS_SUCCESS;
    }
    bool IsVirtual() const override { return true; }

private:
    VirtualDevice* device_;
};

void Boot() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_driver = nullptr;
    g_devices.clear();
    g_nextSerial = 1;
}

// After Plug and Play has torn its tree down.
void Shutdown() {
    std::vector<std::unique_ptr<VirtualDevice>> left;
    PDRIVER_OBJECT driver = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        left.swap(g_devices);
        driver = g_driver;
        g_driver = nullptr;
    }
    for (auto& d : left)
        IoDeleteDevice(d->pdo);
    if (driver != nullptr)
        platform::io::UnloadDriverObject(driver);
}

const bool g_registered = [] {
    platform::RegisterMachineHook({"virtual HID devices", 205, &Boot, &Shutdown});
    return true;
}();

VirtualDevice* Find(PDEVICE_OBJECT pdo) {
    for (auto& d : g_devices)
        if (d->pdo == pdo)
            return d.get();
    return nullptr;
}

} // namespace

std::unique_ptr<Transport> MakeVirtualTransport(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> guard(g_lock);
    VirtualDevice* d = g_driver != nullptr && pdo->DriverObject == g_driver ? Find(pdo) : nullptr;
    return d != nullptr ? std::make_unique<VirtualTransport>(d) : nullptr;
}

PDEVICE_OBJECT AddVirtualDevice(const VirtualDeviceSpec& spec) {
    PDRIVER_OBJECT driver = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        driver = g_driver;
    }
    if (driver == nullptr) {
        NTSTATUS status = STATUS_SUCCESS;
        driver = platform::io::CreateDriverObject(u"VirtualHid", BusEntry, &status);
        if (driver == nullptr)
            return nullptr;
        std::lock_guard<std::mutex> guard(g_lock);
        g_driver = driver;
    }
    PDEVICE_OBJECT pdo = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo)))
        return nullptr;
    auto device = std::make_unique<VirtualDevice>();
    device->spec = spec;
    device->pdo = pdo;
    static_cast<PdoExtension*>(pdo->DeviceExtension)->device = device.get();
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        device->serial = g_nextSerial++;
        g_devices.push_back(std::move(device));
    }
    platform::pnp::ReportNewDevice(pdo, {}, u"");
    return pdo;
}

bool RemoveVirtualDevice(PDEVICE_OBJECT pdo) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        VirtualDevice* d = Find(pdo);
        if (d == nullptr)
            return false;
        std::lock_guard<std::mutex> deviceGuard(d->lock);
        d->present = false;
    }
    platform::pnp::ReportDeviceGone(pdo);
    return true;
}

std::vector<VirtualReport> VirtualOutputReports(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> guard(g_lock);
    VirtualDevice* d = Find(pdo);
    if (d == nullptr)
        return {};
    std::lock_guard<std::mutex> deviceGuard(d->lock);
    return d->output;
}

bool SendVirtualInputReport(PDEVICE_OBJECT pdo, const UCHAR* report, ULONG length) {
    std::unique_lock<std::mutex> guard(g_lock);
    VirtualDevice* d = Find(pdo);
    if (d == nullptr)
        return false;
    std::lock_guard<std::mutex> deviceGuard(d->lock);
    guard.unlock();
    if (d->fdo == nullptr || !d->present || length != d->spec.inputReportBytes)
        return false;
    std::vector<UCHAR> withId(length + 1, 0); // the id byte 0: the device numbers no reports
    std::copy(report, report + length, withId.begin() + 1);
    DeliverInputReport(*d->fdo, withId.data(), static_cast<ULONG>(withId.size()));
    return true;
}

} // namespace platform::hid

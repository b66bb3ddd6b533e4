// Platform-internal: the HID class driver ("HidClass", a driver of the platform itself, loaded by Plug and
// Play for the compatible ids USB\Class_03 and VIRTUAL_HID\COLLECTION). Not for system code.
//
// One function device (HidFdo) per HID device: it reads the device's identity and report descriptor
// through a transport (USB: URBs to the PDO below, the device's own or a composite device's function;
// virtual: calls into a virtual device of the simulation), exposes the top-level collection as a
// device interface of GUID_DEVINTERFACE_HID while started, and serves the collection's files
// (hidclass.h). The files of this area:
//   class_driver.cpp      entry, AddDevice, Plug and Play and power, the service, the collection list
//   collection_files.cpp  create, close, read, write and control requests; input report delivery
//   report_descriptor.cpp the report descriptor's items
//   usb_transport.cpp     a USB device's HID interface: descriptors, SET_REPORT, the interrupt IN loop
//   virtual_devices.cpp   virtual HID devices for tests and the rig (sim::hid)
#pragma once

#include "platform/hid/hidclass.h"
#include "platform/kernel/io.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::hid {

inline constexpr std::size_t kInputReportsKept = 32; // per open; the oldest goes first

// Faults a test injects into one collection.
struct Faults {
    bool queryOpenFails = false; // an open without data access is refused
    bool attributesFail = false; // IOCTL_HID_GET_COLLECTION_INFORMATION fails
    bool writeOpenFails = false; // an open with write access is refused
    bool readOpenFails = false;  // an open with read access is refused
    bool writesFail = false;     // every output report fails before it reaches the device
};

struct HidFdo;

// What stands between the class driver and the device. Every call at PASSIVE_LEVEL.
class Transport {
public:
    virtual ~Transport() = default;
    // Reads the device's identity and report descriptor into the function device.
    virtual NTSTATUS Identify(HidFdo& fdo) = 0;
    // Input reports start flowing to DeliverInputReport.
    virtual NTSTATUS StartInput(HidFdo& fdo) = 0;
    // Input reports stop; returns once none is delivered any more.
    virtual void StopInput(HidFdo& fdo) = 0;
    // One output report (the report id, then the report's bytes) to the device; its status.
    virtual NTSTATUS WriteReport(HidFdo& fdo, const UCHAR* report, ULONG length) = 0;
    virtual bool IsVirtual() const = 0;
};
std::unique_ptr<Transport> MakeUsbTransport();
// The transport of a virtual device's PDO, or null when pdo is not one.
std::unique_ptr<Transport> MakeVirtualTransport(PDEVICE_OBJECT pdo);

// One open of the collection (the file object's FsContext).
struct OpenFile {
    bool read = false; // data access the open was granted
    bool write = false;
    bool shareRead = false; // what it lets other data opens have
    bool shareWrite = false;
    std::deque<std::vector<UCHAR>> reports; // input reports not read yet, id byte first
    std::deque<PIRP> reads;                 // pending reads, oldest first
};

enum class CollectionState { Added, Started, Stopped, Gone, Removed };

// The device extension of a HID function device; built in place by AddDevice.
struct HidFdo {
    PDEVICE_OBJECT self = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    std::unique_ptr<Transport> transport;

    // Fixed once started.
    USHORT vendorId = 0, productId = 0, version = 0;
    std::vector<UCHAR> reportDescriptor;
    HID_PREPARSED_COLLECTION caps{};
    bool reportIds = false; // the descriptor numbers its reports (else they travel without the id byte)
    UNICODE_STRING link{};  // the collection's device interface ("\??\..."), from the first start
    std::u16string path;    // the same as user mode opens it

    std::mutex lock; // guards everything below
    CollectionState state = CollectionState::Added;
    std::vector<OpenFile*> files;
    Faults faults;
    long busy = 0; // writes on their way to the device; the removal waits for them
    std::condition_variable idle;
};

inline HidFdo* FdoOf(PDEVICE_OBJECT device) {
    return static_cast<HidFdo*>(device->DeviceExtension);
}

// ---- collection_files.cpp ---------------------------------------------------------------------------
NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchRead(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchWrite(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp);
// An input report from the device (the id byte first) to every open with read access. Any IRQL up to
// DISPATCH_LEVEL; the lock not held.
void DeliverInputReport(HidFdo& fdo, const UCHAR* report, ULONG length);
// Completes every pending read with status (lock not held).
void FailPendingReads(HidFdo& fdo, NTSTATUS status);
// After the removal, once no open is left: what the extension's members hold goes (lock not held).
void DestroyIfDone(HidFdo& fdo);

// ---- class_driver.cpp: the collections for sim::hid ----------------------------------------------------
struct CollectionView {
    std::u16string path;
    std::u16string instancePath;
    USHORT vendorId, productId, version;
    USHORT inputReportBytes, outputReportBytes; // with the id byte
    bool virtualDevice;
    PDEVICE_OBJECT pdo;
};
// The started collections, oldest first.
std::vector<CollectionView> Collections();
// False when no started collection has this path.
bool SetFaults(const std::u16string& path, const Faults& faults);

// ---- virtual_devices.cpp, for sim::hid ---------------------------------------------------------------
struct VirtualDeviceSpec {
    USHORT vendorId, productId, version;
    ULONG inputReportBytes, outputReportBytes; // the reports' bytes, without the id byte
};
// Makes the device and reports it to Plug and Play (the class driver starts on it later, on the Plug
// and Play thread). Null when no machine runs.
PDEVICE_OBJECT AddVirtualDevice(const VirtualDeviceSpec& spec);
// The device leaves: Plug and Play removes it (once its collection's files are closed).
bool RemoveVirtualDevice(PDEVICE_OBJECT pdo);
struct VirtualReport {
    std::uint64_t timeUs;
    std::vector<UCHAR> report; // the id byte first
};
std::vector<VirtualReport> VirtualOutputReports(PDEVICE_OBJECT pdo);
// An input report (the report's bytes, without the id byte) from the device; false when the device is
// not a running virtual device or the length is not its input report's.
bool SendVirtualInputReport(PDEVICE_OBJECT pdo, const UCHAR* report, ULONG length);

} // namespace platform::hid

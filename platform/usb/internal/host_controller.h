// Platform-internal: the simulated USB host controller and its root hub. Each plugged device model gets
// a physical device object (PDO) of the platform's bus driver; function drivers send it URBs with
// IOCTL_INTERNAL_USB_SUBMIT_URB. The files of this area split the work:
//   host_controller.cpp  machine hook, bus driver object and dispatch, ports, completion DPCs
//   bus_pnp.cpp          the PDO's Plug and Play, power, WMI and cleanup requests
//   control_requests.cpp control URBs as setup packets on endpoint 0, the control log
//   configuration.cpp    select configuration / interface, handles and pipe records
//   iso_scheduler.cpp    isochronous queues per pipe, the 1 ms frame work, cancel, iso faults
//   interrupt_transfers.cpp  interrupt IN queues, polled by the frame work
//   functions.cpp        the HID functions of a composite device as devices of their own
//   usbmon_capture.cpp   the pcap capture of the bus traffic
// Not for system code.
#pragma once

#include "platform/kernel/io.h"
#include "platform/usb/internal/bus_records.h"
#include "platform/usb/internal/device_model.h"
#include "platform/usb/internal/usbmon_capture.h"
#include "platform/usb/urb.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::usb {

// Completion queues: IN transfers complete on DPC processor 0, OUT transfers on processor 1 (when the
// machine has two), so that a driver's capture and playback completions run concurrently.
enum Direction : unsigned { kDirIn = 0, kDirOut = 1, kDirections = 2 };

inline constexpr std::uint16_t kBusNumber = 1;
inline constexpr std::uint32_t kMaxIsoPackets = 255; // packets per isochronous URB at full speed

// One isochronous or interrupt URB queued on a pipe.
struct QueuedUrb {
    PIRP irp;
    PURB urb;
    std::uint64_t startFrame; // isochronous: bus frame of packet 0
    ULONG nextPacket = 0;     // isochronous: packets exchanged so far
    ULONG received = 0;       // interrupt: bytes received so far
    bool cancelOwned = false; // its cancel routine is running: it removes and completes the request
};

struct Pipe {
    USBD_PIPE_HANDLE handle;
    UCHAR endpoint; // address, bit 7 = IN
    UCHAR interfaceNumber;
    UCHAR alternateSetting;
    USBD_PIPE_TYPE type;
    USHORT maximumPacketSize;        // bytes
    UCHAR interval;                  // frames
    std::deque<QueuedUrb> queue;     // FIFO; isochronous URBs own non-overlapping frames
    std::uint64_t nextFreeFrame = 0; // isochronous: the frame after the last packet queued
    std::uint64_t nextPoll = 0;      // interrupt: the first frame the endpoint may be polled again
};

struct Interface {
    UCHAR number;
    UCHAR alternate;
    USBD_INTERFACE_HANDLE handle;
};

// A function of a composite device that the bus offers as a device of its own, beside the driver that
// owns the whole device, the way a composite device's interfaces become devices: each HID interface of
// a configuration with several interfaces. It is listed in the device's bus relations while that
// configuration is selected; its physical device object is made when Plug and Play first asks.
struct UsbFunction {
    UCHAR interfaceNumber;
    UCHAR interfaceClass, interfaceSubClass, interfaceProtocol;
    PDEVICE_OBJECT pdo = nullptr;
    bool listed = true;   // false once its configuration (or the device) is gone
    bool removed = false; // IRP_MN_REMOVE_DEVICE seen
    bool naming = false;  // its PDO is being made (outside the bus lock); it stays until named
};

// A device on a port, from plug until its PDO is deleted.
struct UsbDevice {
    unsigned port = 0;            // 0 once unplugged
    UCHAR address = 0;            // USB device address (usbmon devnum)
    DeviceModel* model = nullptr; // null once unplugged
    PDEVICE_OBJECT pdo = nullptr;
    std::uint64_t attachFrame = 0; // bus frame that is the device's frame 0
    bool removed = false;          // IRP_MN_REMOVE_DEVICE seen
    // IRP_MN_REMOVE_DEVICE seen after the unplug: Plug and Play is done with the PDO, which goes once
    // nothing is attached to it. (A remove before the unplug, after a failed start or a disable, leaves
    // it for the final one.)
    bool removedGone = false;

    UCHAR configurationValue = 0; // 0: unconfigured
    USBD_CONFIGURATION_HANDLE configurationHandle = nullptr;
    std::vector<UCHAR> configuration; // the selected configuration descriptor block
    std::map<UCHAR, Interface> interfaces;
    std::map<std::uintptr_t, std::unique_ptr<Pipe>> pipes; // open pipes by handle value

    std::map<UCHAR, IsoCounters> counters; // by endpoint address
    std::map<UCHAR, std::deque<IsoFault>> isoFaults;
    std::map<USHORT, std::deque<ControlFault>> controlFaults;
    bool asyncControl = false;
    unsigned isoInlineFailures = 0;               // isochronous URBs still to fail inside IoCallDriver
    std::vector<DEVICE_POWER_STATE> deviceStates; // reported in the capabilities; empty: none
    std::vector<ControlRecord> controlLog;
    std::vector<OutputReportRecord> outputReports;

    std::vector<UCHAR> deviceDescriptor; // the 18 bytes, once the device answered them
    std::vector<std::unique_ptr<UsbFunction>> functions;

    bool gone() const { return model == nullptr || !model->connected(); }
};

struct PdoExtension {
    UsbDevice* device;     // null once a function's PDO outlives its function
    UsbFunction* function; // a function's PDO: its function (null once deleted)
    bool functionPdo;      // false for the device's own PDO
};

struct PendingControl {
    PIRP irp;
    UsbDevice* device;
};

struct HostController {
    // Guards every field below and everything reachable from devices. Held while device models are
    // called (one call at a time) and while URBs are read and written; never held while a driver's
    // routine runs (completion, cancel) or while IoCompleteRequest is called.
    std::mutex lock;
    bool running = false;                            // between machine boot and shutdown
    std::vector<std::unique_ptr<UsbDevice>> devices; // every device with a PDO
    PDRIVER_OBJECT driver = nullptr;                 // the bus driver object, created at the first plug
    std::uint64_t lastFrame = 0;                     // last frame processed
    std::uintptr_t nextHandle = 0;                   // handle values are never reused during a boot
    UCHAR nextAddress = 1;
    UsbmonWriter capture;
    std::deque<PIRP> done[kDirections];        // finished IRPs (status set, cancel routine cleared)
    std::deque<PendingControl> pendingControl; // asynchronous control URBs, run by controlDpc

    // Kernel objects of the frame clock and the completion DPCs; initialised at boot.
    KTIMER frameTimer;
    KDPC frameDpc;
    KDPC doneDpc[kDirections];
    KDPC controlDpc;
};

HostController& Bus();

// ---- plugging, for sim::usb (PASSIVE_LEVEL, bus lock not held) ----------------------------------
PDEVICE_OBJECT PlugDevice(DeviceModel& model, unsigned port);
void UnplugDevice(unsigned port);

// ---- helpers shared by the area's files (bus lock held unless stated) ----------------------------
UsbDevice* DeviceOfPdo(PDEVICE_OBJECT pdo);
UsbDevice* PluggedDevice(HostController& bus, unsigned port);
std::uint64_t CurrentFrame(); // the machine clock in 1 ms frames; any lock state
std::uint64_t NowMicroseconds();
// Sets the IRP's status and hands it to the completion DPC of its direction.
void QueueDone(HostController& bus, Direction dir, PIRP irp, NTSTATUS status);
template <typename T>
T* HandleValue(std::uintptr_t v) {
    return reinterpret_cast<T*>(v);
}
std::uintptr_t NewHandle(HostController& bus);

// control_requests.cpp
// Runs a control URB (any function but the isochronous one); sets its Hdr.Status, answers the IRP status.
NTSTATUS ExecuteControlUrb(HostController& bus, UsbDevice& dev, PURB urb);
// One control transfer on endpoint 0: logged, captured, sent to the model. buffer holds setup.wLength
// bytes. *transferred gets the bytes moved; the USBD status is returned.
USBD_STATUS ControlTransfer(HostController& bus, UsbDevice& dev, std::uint64_t id, const SetupPacket& setup,
                            UCHAR* buffer, ULONG* transferred);
NTSTATUS NtStatusOfControl(USBD_STATUS status);

// configuration.cpp
NTSTATUS SelectConfiguration(HostController& bus, UsbDevice& dev, PURB urb);
NTSTATUS SelectInterface(HostController& bus, UsbDevice& dev, PURB urb);
Pipe* FindPipe(UsbDevice& dev, USBD_PIPE_HANDLE handle);
// Closes every pipe (of one interface, or all with interfaceNumber -1): queued URBs complete cancelled.
void ClosePipes(HostController& bus, UsbDevice& dev, int interfaceNumber);
// A function's select-configuration: nothing is sent to the device; the function's interface is
// answered as the device's current configuration has it, with the pipes already open.
NTSTATUS SelectFunctionConfiguration(HostController& bus, UsbDevice& dev, const UsbFunction& function,
                                     PURB urb);

// iso_scheduler.cpp
// Dispatch of an isochronous URB (called without the bus lock); answers STATUS_PENDING, or the failure
// of a URB that fails inside the call.
NTSTATUS SubmitIsoUrb(HostController& bus, UsbDevice& dev, PIRP irp, PURB urb);
// Arms the cancel routine of the URB just queued at the back of the pipe. False when the IRP was
// cancelled before: it has left the queue and completes cancelled.
bool ArmCancel(HostController& bus, UsbDevice& dev, Pipe& pipe);
// Hands a URB that left its queue to the completion DPC with its statuses set.
void Complete(HostController& bus, UsbDevice& dev, Pipe& pipe, QueuedUrb& req, NTSTATUS irpStatus);
// Every frame due up to the machine clock (frame DPC).
void RunFrames(HostController& bus);
// Completes every URB queued on the pipe with the statuses (bus lock held).
void FlushPipe(HostController& bus, UsbDevice& dev, Pipe& pipe, NTSTATUS irpStatus, USBD_STATUS urbStatus);
// Fails every queued URB of the device with STATUS_DEVICE_NOT_CONNECTED / USBD_STATUS_DEVICE_GONE.
void FailDeviceGone(HostController& bus, UsbDevice& dev);

// interrupt_transfers.cpp
// Dispatch of an interrupt URB (called without the bus lock); always answers STATUS_PENDING.
NTSTATUS SubmitInterruptUrb(HostController& bus, UsbDevice& dev, PIRP irp, PURB urb);
// One frame of an interrupt IN pipe: polls the device when the head URB is due.
void RunInterruptPipe(HostController& bus, UsbDevice& dev, Pipe& pipe, std::uint64_t frame);
// An interrupt URB left its queue: its byte count and the capture's completion record.
void FinishInterrupt(HostController& bus, const UsbDevice& dev, const Pipe& pipe, const QueuedUrb& req,
                     NTSTATUS irpStatus);

// functions.cpp
// The configuration changed (or the device went): which functions are listed; asks Plug and Play to
// enumerate the device again when that changed.
void UpdateFunctions(UsbDevice& dev);
// IRP_MN_QUERY_DEVICE_RELATIONS (BusRelations) at the device's PDO: adds the listed functions
// (PASSIVE_LEVEL, bus lock not held).
NTSTATUS AddFunctionRelations(UsbDevice* dev, PIRP irp);
// Plug and Play requests at a function's PDO (PASSIVE_LEVEL).
NTSTATUS DispatchFunctionPnp(PDEVICE_OBJECT pdo, PIRP irp);
// Deletes the device's functions (PASSIVE_LEVEL, bus lock not held): all of them, or only those that
// are unlisted, removed and no longer have a device attached.
void DeleteFunctions(UsbDevice& dev, bool all);

// bus_pnp.cpp
// The state changes and queries a PDO of the bus (the device's or a function's) answers with success.
bool AnsweredWithSuccess(UCHAR minor);
NTSTATUS DispatchPdoPnp(PDEVICE_OBJECT pdo, PIRP irp);
NTSTATUS DispatchPdoPower(PDEVICE_OBJECT pdo, PIRP irp);
NTSTATUS DispatchPdoSuccess(PDEVICE_OBJECT pdo, PIRP irp); // system control and cleanup
// Deletes the PDO and forgets the device (PASSIVE_LEVEL, bus lock not held).
void DeleteUsbDevice(UsbDevice* dev);
// Deletes the PDOs of unplugged devices that saw IRP_MN_REMOVE_DEVICE and have nothing attached.
void DeleteRemovedDevices();

} // namespace platform::usb

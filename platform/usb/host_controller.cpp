// The simulated host controller: its per-machine state, the bus driver object that owns the devices'
// PDOs, the dispatch of IOCTL_INTERNAL_USB_SUBMIT_URB, and the DPCs that drive it.
//
// Who runs what:
//   - the machine hook (order 200) resets the bus and starts its 1 ms frame timer at boot, and at
//     shutdown fails what is pending, deletes the PDOs and the bus driver object;
//   - the frame DPC (processor 0) runs the isochronous schedule (iso_scheduler.cpp);
//   - the completion DPCs (IN: processor 0, OUT: processor 1) complete finished IRPs at DISPATCH_LEVEL;
//   - the control DPC (processor 0) runs control URBs when asynchronous control completion is on;
//   - otherwise control URBs run and complete inside IoCallDriver, at the caller's IRQL.
#include "platform/usb/internal/host_controller.h"

#include "platform/kernel/internal/dpc_queue.h"
#include "platform/kernel/internal/io_manager.h"
#include "platform/kernel/internal/machine_hooks.h"

namespace platform::usb {

namespace {

constexpr std::uintptr_t kFirstHandle = 0x5B000010; // handle values: opaque, never null, 16 apart
constexpr std::uintptr_t kHandleStep = 0x10;
// In units of 100 ns, the unit of both the interrupt time and the timer's due time.
constexpr LONGLONG kFramePeriod100ns = 10000; // 1 ms
constexpr UCHAR kInProcessor = 0;
constexpr UCHAR kOutProcessor = 1;

// Returns the status from its parameter, not from the IRP, which may already be freed when
// IoCompleteRequest returns.
NTSTATUS CompleteNow(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// IRP_MJ_INTERNAL_DEVICE_CONTROL of a PDO (the device's or a function's). <= DISPATCH_LEVEL.
NTSTATUS DispatchInternalControl(PDEVICE_OBJECT pdo, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    auto* ext = static_cast<PdoExtension*>(pdo->DeviceExtension);
    UsbDevice* dev = ext->device;
    // Stays pending only on the asynchronous control path; each other branch overwrites it.
    NTSTATUS status = STATUS_PENDING;
    HostController& bus = Bus();
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
        status = CompleteNow(irp, STATUS_NOT_SUPPORTED);
    } else if (urb == nullptr) {
        status = CompleteNow(irp, STATUS_INVALID_PARAMETER);
    } else if (dev == nullptr) {
        urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE; // a function whose device was deleted
        status = CompleteNow(irp, STATUS_DEVICE_NOT_CONNECTED);
    } else if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
        // Transfer URBs are handed over without the bus lock held, unlike the control branches
        // below, which take it first.
        status = SubmitIsoUrb(bus, *dev, irp, urb);
    } else if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        status = SubmitInterruptUrb(bus, *dev, irp, urb);
    } else if (ext->functionPdo && urb->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION) {
        // A function's PDO must not reconfigure the whole device, so its selection is answered for
        // its own interface. The function pointer is tested under the lock because TakeFunctions
        // clears it there.
        std::unique_lock<std::mutex> guard(bus.lock);
        NTSTATUS result = STATUS_DEVICE_NOT_CONNECTED;
        if (ext->function != nullptr)
            result = SelectFunctionConfiguration(bus, *dev, *ext->function, urb);
        else
            urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
        // The lock goes before completion: a completion routine may submit another URB on this
        // thread, and std::mutex cannot be locked twice by one thread.
        guard.unlock();
        status = CompleteNow(irp, result);
    } else {
        std::unique_lock<std::mutex> guard(bus.lock);
        if (dev->asyncControl) {
            // Marked pending and given its URB status before it is queued, since the control DPC
            // may complete the IRP as soon as the lock is released.
            IoMarkIrpPending(irp);
            urb->UrbHeader.Status = USBD_STATUS_PENDING;
            bus.pendingControl.push_back({irp, dev});
            // Inserting a DPC that is already queued does nothing; that is enough, because
            // ControlDpc works until the list is empty.
            KeInsertQueueDpc(&bus.controlDpc, nullptr, nullptr);
        } else {
            const NTSTATUS result = ExecuteControlUrb(bus, *dev, urb);
            guard.unlock();
            status = CompleteNow(irp, result);
        }
    }
    return status;
}

// The bus driver's entry (PASSIVE_LEVEL).
NTSTATUS BusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Device PDOs and function PDOs are created on this same driver object, so each handler has to
    // serve both kinds.
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPdoPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPdoPower;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchPdoSuccess;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchPdoSuccess;
    return STATUS_SUCCESS;
}

// Frame DPC: DISPATCH_LEVEL, processor 0.
void FrameDpc(PKDPC, PVOID, PVOID, PVOID) {
    RunFrames(Bus());
}

// Completion DPC of one direction: DISPATCH_LEVEL.
void DoneDpc(PKDPC, PVOID context, PVOID, PVOID) {
    HostController& bus = Bus();
    // The context is the direction number itself cast to a pointer, as Boot passed it, and not an
    // address.
    const auto dir = static_cast<Direction>(reinterpret_cast<std::uintptr_t>(context));
    std::deque<PIRP> batch;
    {
        std::lock_guard<std::mutex> guard(bus.lock);
        // Takes the whole list at once, so the IRPs can be completed without the lock. One queued
        // meanwhile by QueueDone inserts the DPC again.
        batch.swap(bus.done[dir]);
    }
    // QueueDone has already set the status and information of each IRP.
    for (PIRP irp : batch)
        IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Control DPC: runs the queued asynchronous control URBs, DISPATCH_LEVEL.
void ControlDpc(PKDPC, PVOID, PVOID, PVOID) {
    HostController& bus = Bus();
    for (;;) {
        // The lock is taken anew for each URB and released before its completion. A control URB
        // submitted by a completion routine is then picked up by a later turn of this loop.
        std::unique_lock<std::mutex> guard(bus.lock);
        if (bus.pendingControl.empty())
            break;
        const PendingControl next = bus.pendingControl.front();
        bus.pendingControl.pop_front();
        auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(next.irp)->Parameters.Others.Argument1);
        const NTSTATUS status = ExecuteControlUrb(bus, *next.device, urb);
        guard.unlock();
        CompleteNow(next.irp, status);
    }
}

// Resets the shared state first and starts the timer last, so the first frame DPC finds the bus
// and its DPC objects ready.
void Boot() {
    HostController& bus = Bus();
    {
        std::lock_guard<std::mutex> guard(bus.lock);
        bus.running = true;
        bus.devices.clear();
        bus.driver = nullptr;
        bus.lastFrame = CurrentFrame();
        bus.nextHandle = kFirstHandle;
        // Address 0 is left out because USB reserves it for devices that have not been given an
        // address yet.
        bus.nextAddress = 1;
        bus.done[kDirIn].clear();
        bus.done[kDirOut].clear();
        bus.pendingControl.clear();
    }
    const unsigned processors = platform::dpc::ProcessorCount();
    KeInitializeDpc(&bus.frameDpc, FrameDpc, nullptr);
    KeSetTargetProcessorDpc(&bus.frameDpc, kInProcessor);
    KeInitializeDpc(&bus.controlDpc, ControlDpc, nullptr);
    KeSetTargetProcessorDpc(&bus.controlDpc, kInProcessor);
    for (unsigned d = 0; d < kDirections; ++d) {
        KeInitializeDpc(&bus.doneDpc[d], DoneDpc, reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(d)));
        // On a machine with one processor, both directions complete on processor 0.
        const UCHAR target = d == kDirOut && processors > 1 ? kOutProcessor : kInProcessor;
        KeSetTargetProcessorDpc(&bus.doneDpc[d], target);
    }
    KeInitializeTimerEx(&bus.frameTimer, NotificationTimer);
    LARGE_INTEGER due;
    // A negative due time is relative: the first tick comes 1 ms from now, then one every
    // millisecond through the period argument of 1.
    due.QuadPart = -kFramePeriod100ns;
    KeSetTimerEx(&bus.frameTimer, due, 1, &bus.frameDpc);
}

// The order matters: stop the frame work, fail what the devices hold, complete it, delete the
// devices, and only then unload the driver object their PDOs belong to.
void Shutdown() {
    HostController& bus = Bus();
    KeCancelTimer(&bus.frameTimer);
    // Cancelling the timer does not recall a DPC it has already queued, hence the flush.
    KeFlushQueuedDpcs(); // no frame work runs from here on
    std::vector<UsbDevice*> devices;
    {
        std::lock_guard<std::mutex> guard(bus.lock);
        // From here on PlugDevice refuses new devices.
        bus.running = false;
        bus.capture.close();
        for (auto& dev : bus.devices) {
            dev->model = nullptr;
            dev->port = 0;
            FailDeviceGone(bus, *dev);
            devices.push_back(dev.get());
        }
    }
    // What is still pending completes now, on this thread.
    ControlDpc(nullptr, nullptr, nullptr, nullptr);
    for (unsigned d = 0; d < kDirections; ++d) {
        // The DPC is taken off its queue and its routine called directly, so the finished IRPs
        // complete before their devices are deleted.
        KeRemoveQueueDpc(&bus.doneDpc[d]);
        DoneDpc(nullptr, reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(d)), nullptr, nullptr);
    }
    KeRemoveQueueDpc(&bus.controlDpc);
    for (UsbDevice* dev : devices)
        DeleteUsbDevice(dev);
    PDRIVER_OBJECT driver = nullptr;
    {
        // The pointer is taken out under the lock, but the unloading happens outside it.
        std::lock_guard<std::mutex> guard(bus.lock);
        driver = bus.driver;
        bus.driver = nullptr;
    }
    if (driver != nullptr)
        platform::io::UnloadDriverObject(driver);
}

// Registers the hook during static initialization; the bool exists only to give the lambda a
// variable to initialize.
[[maybe_unused]] const bool registered = [] {
    RegisterMachineHook(MachineHook{"usb host controller", 200, Boot, Shutdown});
    return true;
}();

} // namespace

HostController& Bus() {
    // Static storage: a DPC that runs late still finds a (stopped) bus.
    static HostController bus;
    return bus;
}

// The result is null for a function's PDO that TakeFunctions has detached.
UsbDevice* DeviceOfPdo(PDEVICE_OBJECT pdo) {
    return static_cast<PdoExtension*>(pdo->DeviceExtension)->device;
}

// Call with the bus lock held. Port 0 marks unplugged devices that are still in the list, so
// asking for it finds nothing.
UsbDevice* PluggedDevice(HostController& bus, unsigned port) {
    for (auto& dev : bus.devices)
        if (dev->port == port && port != 0)
            return dev.get();
    return nullptr;
}

// Frames are counted from the interrupt time: 25,000,000 units of 100 ns are frame 2500.
std::uint64_t CurrentFrame() {
    return KeQueryInterruptTime() / kFramePeriod100ns;
}

std::uint64_t NowMicroseconds() {
    return KeQueryInterruptTime() / 10;
}

// Call with the bus lock held, as DoneDpc empties the same list under it. The IRP is completed
// later by that DPC, not here.
void QueueDone(HostController& bus, Direction dir, PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    bus.done[dir].push_back(irp);
    KeInsertQueueDpc(&bus.doneDpc[dir], nullptr, nullptr);
}

// Handles count up and are not reused until Boot starts again: 0x5B000010, then 0x5B000020. The
// caller must hold the bus lock, since reading and advancing are separate steps.
std::uintptr_t NewHandle(HostController& bus) {
    const std::uintptr_t v = bus.nextHandle;
    bus.nextHandle += kHandleStep;
    return v;
}

// ---- plugging, for sim::usb (PASSIVE_LEVEL) -------------------------------------------------------

PDEVICE_OBJECT PlugDevice(DeviceModel& model, unsigned port) {
    DeleteRemovedDevices();
    HostController& bus = Bus();
    PDRIVER_OBJECT driver = nullptr;
    {
        std::lock_guard<std::mutex> guard(bus.lock);
        // Ports run from 1 to kPortCount. A stopped bus, a port out of range or an occupied one
        // returns null before anything is created.
        if (!bus.running || port < 1 || port > kPortCount || PluggedDevice(bus, port) != nullptr)
            return nullptr;
        driver = bus.driver;
    }
    // The driver object is made at the first plug after boot and then kept until Shutdown. If
    // creating it fails, the next plug tries again.
    if (driver == nullptr) {
        driver = platform::io::CreateDriverObject(u"usbhub", BusDriverEntry, nullptr);
        std::lock_guard<std::mutex> guard(bus.lock);
        bus.driver = driver;
    }
    PDEVICE_OBJECT pdo = nullptr;
    if (driver == nullptr ||
        !NT_SUCCESS(IoCreateDevice(driver, sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo)))
        return nullptr;
    auto dev = std::make_unique<UsbDevice>();
    dev->pdo = pdo;
    dev->model = &model;
    dev->port = port;
    *static_cast<PdoExtension*>(pdo->DeviceExtension) = {dev.get(), nullptr, false};
    // Cleared once the extension is filled in: a device created outside the driver's entry routine
    // keeps this flag until its creator clears it, and other drivers cannot attach while it is
    // set.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    std::lock_guard<std::mutex> guard(bus.lock);
    dev->address = bus.nextAddress;
    // Addresses run from 1 to 127, the USB range, and then start again at 1.
    bus.nextAddress = bus.nextAddress >= 127 ? 1 : bus.nextAddress + 1;
    // Later than both the clock and the last frame recorded: with the clock at 2500 and lastFrame
    // at 2502, the device attaches in frame 2503.
    dev->attachFrame = std::max(CurrentFrame(), bus.lastFrame) + 1;
    // The move hands ownership to the list; the object stays where it is, so the raw pointer in
    // the PDO's extension remains valid.
    bus.devices.push_back(std::move(dev));
    return pdo;
}

void UnplugDevice(unsigned port) {
    HostController& bus = Bus();
    {
        std::lock_guard<std::mutex> guard(bus.lock);
        UsbDevice* dev = PluggedDevice(bus, port);
        if (dev != nullptr) {
            // The device is marked as unplugged before its requests are failed and its functions
            // updated, all under one lock, so no other holder of the lock sees a half-unplugged
            // device.
            dev->model = nullptr;
            dev->port = 0;
            FailDeviceGone(bus, *dev);
            UpdateFunctions(*dev);
        }
    }
    // Runs after the lock's scope has closed, and also when the port was empty.
    DeleteRemovedDevices();
}

} // namespace platform::usb

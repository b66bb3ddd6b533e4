// The link client's driver routines: entry, add-device over the child, Plug and Play and power, and
// the stream operations that send the link commands in the order the audio adapter sends them.
#include "rig/link_client/client_device.h"

#include "common/control_interface.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/power.h"

#include <cstring>

namespace linkclient::detail {
namespace {

// 16384 samples of 4 bytes, 65536 bytes; StartStream passes the same two numbers to
// InitRingBuffer, so they must change together.
inline constexpr ULONG kRingBytes = 16384 * 4;
inline constexpr ULONG kTag = PoolTag("LnkC");

std::shared_mutex g_table; // guards g_slots
ClientDevice* g_slots[kMaxClients];
SlotCounters g_counters[kMaxClients];

ClientDevice* Dev(PDEVICE_OBJECT device) {
    return static_cast<ClientDevice*>(device->DeviceExtension);
}

// The context is the slot's counters, not the device, so this needs neither the table lock nor the
// client's lock and may run while a control call holds both. Relaxed order is enough because the
// counts guard no other data.
void Notify(ULONG, ULONG pin, PVOID context) {
    auto* counters = static_cast<SlotCounters*>(context);
    if (pin == kRenderPin)
        counters->render.fetch_add(1, std::memory_order_relaxed);
    else if (pin == kCapturePin)
        counters->capture.fetch_add(1, std::memory_order_relaxed);
    else
        counters->other.fetch_add(1, std::memory_order_relaxed);
}

// Withdrawing uses the same command with a null routine and a null context.
void SetCallback(ClientDevice* dev, ULONG capture, bool enable) {
    UsbLinkParams p{};
    p.setNotifyCallback = {capture, kInstance, capture != 0 ? kCapturePin : kRenderPin,
                           enable ? Notify : nullptr, enable ? &g_counters[dev->slot] : nullptr};
    Send(dev, LINK_SET_NOTIFY_CALLBACK, &p);
}

void StreamCommand(ClientDevice* dev, ULONG code, ULONG capture) {
    UsbLinkParams p{};
    p.stream = {capture, kInstance, capture != 0 ? kCapturePin : kRenderPin, 2};
    Send(dev, code, &p);
}

// A null ring detaches: the ring count sent with it then drops from 2 to 0.
void AttachRing(ClientDevice* dev, ULONG capture, WdmAudioRingBuffer* ring) {
    UsbLinkParams p{};
    p.attachRing = {capture, kInstance, capture != 0 ? kCapturePin : kRenderPin,
                    2,       ring,      ring != nullptr ? 2u : 0u};
    Send(dev, LINK_ATTACH_RING, &p);
}

void SetCaptureBuffer(ClientDevice* dev, PUCHAR buffer, ULONG bytes, ULONG stride) {
    UsbLinkParams p{};
    p.setClientBuffer = {1, kInstance, kCapturePin, 2, buffer, bytes, stride};
    Send(dev, LINK_SET_CLIENT_BUFFER, &p);
}

// For callers that already hold the device's lock. The API's bufferFrames() would lock the same
// std::mutex again on the same thread, which is not allowed.
ULONG BufferFrames(ClientDevice* dev) {
    UsbLinkParams p{};
    Send(dev, LINK_GET_BUFFER_FRAMES, &p);
    return p.single.result;
}

// Can be called repeatedly, since freed pointers are cleared. It tells the link nothing, so the
// ring and buffer must have been withdrawn first.
void FreeStream(Stream& s) {
    if (s.storage != nullptr)
        ExFreePoolWithTag(s.storage, kTag);
    if (s.buffer != nullptr)
        ExFreePoolWithTag(s.buffer, kTag);
    s.storage = nullptr;
    s.buffer = nullptr;
}

// The status comes back from the parameter because the IRP may already be gone once
// IoCompleteRequest has been called.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The next driver reuses this stack location, so no completion routine can be set and the IRP must
// not be touched after the call.
NTSTATUS PassDown(ClientDevice* dev, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(dev->lower, irp);
}

NTSTATUS Signal(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Halts completion here, which hands the IRP back to ForwardAndWait; its caller then has to
    // complete it a second time.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Waits whatever IoCallDriver returns, because Signal is set to run on success, error and cancel
// alike. The wait has no timeout, so the event on this stack outlives its use.
NTSTATUS ForwardAndWait(ClientDevice* dev, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, Signal, &done, TRUE, TRUE, TRUE);
    IoCallDriver(dev->lower, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// The adapter's interface query: a synchronous Plug and Play request to the top of its own stack.
NTSTATUS QueryLink(ClientDevice* dev) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, dev->self, nullptr, 0, nullptr, &event, &iosb);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // A Plug and Play request starts out as not supported, so a query that no driver handles comes
    // back as a failure.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->RequestorMode = KernelMode;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &GUID_DEVINTERFACE_CONTROL;
    next->Parameters.QueryInterface.Size = sizeof(UsbLinkInterface);
    next->Parameters.QueryInterface.Version = USB_LINK_VERSION;
    // The answer is written straight into the device's own record, so the caller must hold its
    // lock.
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&dev->link);
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    // The request enters through ClientPnp, whose default branch passes it down to the child.
    // StartDevice holds the client's lock meanwhile, so that branch must not take it.
    NTSTATUS status = IofCallDriver(dev->self, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        // The I/O manager frees this IRP on completion, so the final status is read from the
        // status block and not from the IRP.
        status = iosb.Status;
    }
    return status;
}

// A failed query does not fail the device: the client stays in the table with linked false, Send
// then does nothing and StartStream refuses. The instance is set after the query because the query
// fills the whole record.
void StartDevice(ClientDevice* dev) {
    std::lock_guard own(dev->lock);
    dev->queryStatus = QueryLink(dev);
    dev->linked = NT_SUCCESS(dev->queryStatus);
    if (dev->linked)
        dev->link.Instance = kInstance;
}

// StopStream ignores a stream that is not running, and FreeStream accepts null pointers, so idle
// streams need no test here.
void StopAllStreams(ClientDevice* dev) {
    std::lock_guard own(dev->lock);
    for (unsigned d = 0; d < 2; ++d)
        StopStream(dev, d);
    for (Stream& s : dev->streams)
        FreeStream(s);
}

// Device power: D3 stops all streaming (as the adapter's power-down does), D0 opens the channels of
// the streams that ran.
void ApplyPower(ClientDevice* dev, bool up) {
    std::lock_guard own(dev->lock);
    if (!dev->linked)
        return;
    if (!up) {
        bool any = false;
        for (Stream& s : dev->streams) {
            // Remembers what ran before the stop is sent. running itself stays true and the rings
            // stay attached, so waking only needs the start command.
            s.suspended = s.running;
            any = any || s.running;
        }
        if (any) {
            UsbLinkParams p{};
            p.stream = {LINK_STOP_ALL_DIRECTION, 0, 0, 0};
            Send(dev, LINK_STOP_STREAM, &p);
        }
    } else {
        for (unsigned d = 0; d < 2; ++d) {
            // A stream stopped during the sleep has lost both flags and is not started again.
            // Clearing suspended afterwards keeps a second power-up request, system or device,
            // from sending another start.
            if (dev->streams[d].suspended && dev->streams[d].running)
                StreamCommand(dev, LINK_START_STREAM, d);
            dev->streams[d].suspended = false;
        }
    }
}

NTSTATUS ClientPnp(PDEVICE_OBJECT device, PIRP irp) {
    ClientDevice* dev = Dev(device);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The link query needs a started child, so the start goes down and finishes first; only
        // then is StartDevice run and the IRP completed with the lower status.
        const NTSTATUS lower = ForwardAndWait(dev, irp);
        if (NT_SUCCESS(lower))
            StartDevice(dev);
        return Complete(irp, lower);
    }
    case IRP_MN_REMOVE_DEVICE: {
        // Comes before the request goes down, while the child can still take the stop commands. It
        // also releases the client's lock before the table lock is taken below, keeping to the
        // order With uses.
        StopAllStreams(dev);
        {
            // Exclusive ownership waits for API calls still using the device; later ones find the
            // slot empty. The block ends before the IRP is passed down, so other clients are not
            // held up by it.
            std::unique_lock table(g_table);
            g_slots[dev->slot] = nullptr;
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        const NTSTATUS status = PassDown(dev, irp);
        // Detaching follows PassDown, which still needs dev->lower. The destructor is called by
        // hand because the object lives in the device extension, which IoDeleteDevice frees.
        IoDetachDevice(dev->lower);
        dev->~ClientDevice();
        IoDeleteDevice(device);
        return status;
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    // Surprise removal leaves the streams alone; they are torn down by the IRP_MN_REMOVE_DEVICE
    // that follows it.
    case IRP_MN_SURPRISE_REMOVAL:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(dev, irp);
    default:
        return PassDown(dev, irp);
    }
}

NTSTATUS ClientPower(PDEVICE_OBJECT device, PIRP irp) {
    ClientDevice* dev = Dev(device);
    const PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    if (s->MinorFunction == IRP_MN_SET_POWER) {
        // Any state other than S0 or D0 counts as down, so D1 stops the streams just as D3 does.
        const bool up = s->Parameters.Power.Type == SystemPowerState
                            ? s->Parameters.Power.State.SystemState == PowerSystemWorking
                            : s->Parameters.Power.State.DeviceState == PowerDeviceD0;
        ApplyPower(dev, up);
    }
    // Must precede the skip, while the current stack location is still this driver's.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(dev->lower, irp);
}

NTSTATUS ClientPassDown(PDEVICE_OBJECT device, PIRP irp) {
    return PassDown(Dev(device), irp);
}

// Handles on the client's device (an audio filter's) are the client's own.
NTSTATUS ClientOpenClose(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Information = 0;
    return Complete(irp, STATUS_SUCCESS);
}

// Nothing to free, since each device is torn down by its own removal; without an unload routine
// the driver could not be unloaded at all.
void ClientUnload(PDRIVER_OBJECT) {}

// Takes the lowest free slot: with 0 and 2 in use, the new client gets 1. The table stays locked
// from the search to the store, so two additions cannot choose the same slot, and with all eight
// taken the child gets no client.
NTSTATUS ClientAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    std::unique_lock table(g_table);
    unsigned slot = 0;
    while (slot < kMaxClients && g_slots[slot] != nullptr)
        ++slot;
    if (slot == kMaxClients)
        return STATUS_INSUFFICIENT_RESOURCES;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(ClientDevice), nullptr, FILE_DEVICE_KS, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    // IoCreateDevice gives raw zeroed memory; the mutex and the member defaults need a real
    // constructor call.
    auto* dev = new (device->DeviceExtension) ClientDevice{};
    dev->self = device;
    dev->slot = slot;
    dev->queryStatus = STATUS_NOT_SUPPORTED;
    dev->lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (dev->lower == nullptr) {
        dev->~ClientDevice();
        IoDeleteDevice(device);
        return STATUS_DEVICE_REMOVED;
    }
    // The counters are static and may still hold the counts of the slot's previous client.
    g_counters[slot].render = 0;
    g_counters[slot].capture = 0;
    g_counters[slot].other = 0;
    // Published only when the device is complete and attached, since API calls may use it as soon
    // as the table lock is released.
    g_slots[slot] = dev;
    // Asks for power requests at PASSIVE_LEVEL, which the mutex in ApplyPower requires.
    device->Flags |= DO_POWER_PAGABLE;
    // A driver has to clear this flag itself for devices made in its add-device routine; until
    // then nobody can open or attach to the device.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

} // namespace

std::shared_mutex& TableLock() {
    return g_table;
}

// Returns a reference so that DriverEntry can store through it. The index is not checked.
ClientDevice*& Slot(unsigned slot) {
    return g_slots[slot];
}

SlotCounters& Counters(unsigned slot) {
    return g_counters[slot];
}

// Without a link the parameters come back unchanged, which is why callers preset the result fields
// they read. The dispatch runs with the client's lock held, so nothing it calls back may take that
// lock.
void Send(ClientDevice* dev, ULONG code, UsbLinkParams* params) {
    if (dev->linked && dev->link.Dispatch != nullptr)
        dev->link.Dispatch(dev->link.DispatchContext, code, params);
}

bool StartStream(ClientDevice* dev, unsigned direction) {
    Stream& s = dev->streams[direction];
    if (!dev->linked || s.running)
        return false;
    const ULONG capture = direction;
    FreeStream(s);
    s.storage = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kRingBytes, kTag));
    if (s.storage == nullptr)
        return false;
    std::memset(s.storage, 0, kRingBytes);
    InitRingBuffer(&s.ring, 4, 16384, s.storage, 2, 4);
    if (capture != 0) {
        s.buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kCaptureBufferBytes, kTag));
        if (s.buffer == nullptr) {
            // Also releases the ring storage; nothing has been registered with the link yet, so
            // there is nothing to withdraw.
            FreeStream(s);
            return false;
        }
        std::memset(s.buffer, 0, kCaptureBufferBytes);
        SetCallback(dev, 1, true);
        SetCaptureBuffer(dev, s.buffer, 2 * 4 * BufferFrames(dev), 2);
        AttachRing(dev, 1, &s.ring);
    } else {
        SetCallback(dev, 0, true);
        AttachRing(dev, 0, &s.ring);
    }
    // Done after the attach and before the start command, so the stream begins on a freshly reset
    // ring.
    ResetRingBuffer(&s.ring);
    StreamCommand(dev, LINK_START_STREAM, capture);
    s.running = true;
    return true;
}

bool StopStream(ClientDevice* dev, unsigned direction) {
    Stream& s = dev->streams[direction];
    if (!s.running)
        return false;
    const ULONG capture = direction;
    // The stream's stop, then its return to STOP: everything registered is withdrawn before it goes.
    SetCallback(dev, capture, false);
    StreamCommand(dev, LINK_STOP_STREAM, capture);
    if (capture != 0)
        SetCaptureBuffer(dev, nullptr, 0, 0);
    AttachRing(dev, capture, nullptr);
    s.running = false;
    s.suspended = false;
    // The memory goes last, because the link knows the ring and the capture buffer until the
    // withdrawals above.
    FreeStream(s);
    return true;
}

} // namespace linkclient::detail

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver,
                                                                       PUNICODE_STRING) {
    using namespace linkclient::detail;
    {
        std::unique_lock table(TableLock());
        for (unsigned i = 0; i < kMaxClients; ++i)
            Slot(i) = nullptr;
    }
    driver->DriverUnload = ClientUnload;
    driver->DriverExtension->AddDevice = ClientAddDevice;
    // Every request is passed down by default, as a driver in the middle of a stack must do. The
    // specific routines are set afterwards, since this loop would overwrite them.
    for (PDRIVER_DISPATCH& routine : driver->MajorFunction)
        routine = ClientPassDown;
    driver->MajorFunction[IRP_MJ_CREATE] = ClientOpenClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = ClientOpenClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = ClientOpenClose;
    driver->MajorFunction[IRP_MJ_PNP] = ClientPnp;
    driver->MajorFunction[IRP_MJ_POWER] = ClientPower;
    return STATUS_SUCCESS;
}

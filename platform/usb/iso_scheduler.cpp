// Isochronous transfers: the schedule of the simulated host controller (interrupt pipes share its
// queues, frame work, cancel and completion; interrupt_transfers.cpp polls them).
//
// Model. Every isochronous pipe keeps a FIFO of URBs; each URB owns NumberOfPackets consecutive 1 ms
// frames starting at its start frame. An ASAP URB starts at max(next frame, the frame after the last
// packet queued on that pipe); an explicit start frame must lie within 1024 frames from that. The frame DPC
// (1 ms periodic timer, DISPATCH_LEVEL, processor 0) runs every frame due: per device startFrame, one packet
// exchange per pipe whose head URB owns the frame, endFrame. A URB whose last packet is done gets its
// statuses and goes to the completion queue of its direction; the completion DPCs (IN on processor 0,
// OUT on processor 1) call IoCompleteRequest at DISPATCH_LEVEL. Nothing completes inside IoCallDriver
// (refused URBs, cancels and failures go through the same queues), except the URBs a test asked to
// fail inside the call, as a hub answers for a device it has just lost.
//
// Cancel. A queued URB's IRP carries CancelQueuedUrb; the routine and the frame work agree through
// IoSetCancelRoutine: whoever takes the routine out of the IRP completes it.
#include "platform/usb/internal/host_controller.h"

#include <algorithm>

namespace platform::usb {

namespace {

// How far ahead of the earliest possible frame an explicit start frame may lie (frames).
constexpr std::uint64_t kStartFrameRange = 1024;

Direction DirectionOf(const Pipe& pipe) {
    return (pipe.endpoint & USB_ENDPOINT_DIRECTION_MASK) != 0 ? kDirIn : kDirOut;
}

// Bytes packet i may carry: up to the next packet's offset, the last up to the end of the buffer.
ULONG PacketRoom(const URB_ISOCH_TRANSFER& t, ULONG i) {
    const ULONG end = i + 1 < t.NumberOfPackets ? t.IsoPacket[i + 1].Offset : t.TransferBufferLength;
    return end - t.IsoPacket[i].Offset;
}

bool UrbIsWellFormed(const PURB urb) {
    const URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
    bool ok = urb->UrbHeader.Length >= offsetof(URB_ISOCH_TRANSFER, IsoPacket) && t.NumberOfPackets >= 1 &&
              t.NumberOfPackets <= kMaxIsoPackets &&
              urb->UrbHeader.Length >= GET_ISO_URB_SIZE(t.NumberOfPackets) &&
              (t.TransferBuffer != nullptr || t.TransferBufferLength == 0);
    for (ULONG i = 0; ok && i < t.NumberOfPackets; ++i) {
        const ULONG end = i + 1 < t.NumberOfPackets ? t.IsoPacket[i + 1].Offset : t.TransferBufferLength;
        ok = t.IsoPacket[i].Offset <= end;
    }
    return ok;
}

std::uint32_t LinuxFlags(const Pipe& pipe, ULONG flags) {
    std::uint32_t out = 0;
    if ((flags & USBD_START_ISO_TRANSFER_ASAP) != 0)
        out |= kUsbmonIsoAsap;
    if ((flags & USBD_SHORT_TRANSFER_OK) == 0)
        out |= kUsbmonShortNotOk;
    if (DirectionOf(pipe) == kDirIn)
        out |= kUsbmonDirIn;
    return out;
}

UsbmonEvent IsoEvent(const UsbDevice& dev, const Pipe& pipe, const QueuedUrb& req, char type) {
    const URB_ISOCH_TRANSFER& t = req.urb->UrbIsochronousTransfer;
    UsbmonEvent e;
    e.id = reinterpret_cast<std::uintptr_t>(req.urb);
    e.type = type;
    e.xferType = kUsbmonIso;
    e.epnum = pipe.endpoint;
    e.devnum = dev.address;
    e.busnum = kBusNumber;
    e.timeUs = NowMicroseconds();
    e.numberOfPackets = static_cast<std::int32_t>(t.NumberOfPackets);
    e.interval = pipe.interval;
    e.startFrame = static_cast<std::int32_t>(req.startFrame);
    e.xferFlags = LinuxFlags(pipe, t.TransferFlags);
    return e;
}

void CaptureSubmit(HostController& bus, const UsbDevice& dev, const Pipe& pipe, const QueuedUrb& req) {
    if (!bus.capture.isOpen())
        return;
    const URB_ISOCH_TRANSFER& t = req.urb->UrbIsochronousTransfer;
    UsbmonEvent e = IsoEvent(dev, pipe, req, 'S');
    const bool in = DirectionOf(pipe) == kDirIn;
    e.status = kUsbmonInProgress;
    e.length = t.TransferBufferLength;
    e.dataFlag = in ? kUsbmonDataIncoming : 0;
    e.data = static_cast<const std::uint8_t*>(t.TransferBuffer);
    e.dataLength = in ? 0 : t.TransferBufferLength;
    for (ULONG i = 0; i < t.NumberOfPackets; ++i)
        e.packets.push_back({0, t.IsoPacket[i].Offset, PacketRoom(t, i)});
    bus.capture.write(e);
}

void CaptureComplete(HostController& bus, const UsbDevice& dev, const Pipe& pipe, const QueuedUrb& req,
                     NTSTATUS irpStatus) {
    if (!bus.capture.isOpen())
        return;
    const URB_ISOCH_TRANSFER& t = req.urb->UrbIsochronousTransfer;
    UsbmonEvent e = IsoEvent(dev, pipe, req, 'C');
    const bool in = DirectionOf(pipe) == kDirIn;
    e.status = UsbmonStatus(req.urb->UrbHeader.Status);
    if (e.status == 0 && !NT_SUCCESS(irpStatus))
        e.status = irpStatus == STATUS_CANCELLED ? kUsbmonUnlinked : kUsbmonIoError;
    e.errorCount = static_cast<std::int32_t>(t.ErrorCount);
    std::uint32_t extent = 0; // IN: the buffer up to the end of the last byte received
    for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
        const ULONG length = in ? t.IsoPacket[i].Length : PacketRoom(t, i);
        if (in && length > 0)
            extent = std::max(extent, t.IsoPacket[i].Offset + length);
        e.packets.push_back({UsbmonStatus(t.IsoPacket[i].Status), t.IsoPacket[i].Offset, length});
    }
    e.length = in ? extent : t.TransferBufferLength;
    e.dataFlag = in ? 0 : kUsbmonDataOutgoing;
    e.data = static_cast<const std::uint8_t*>(t.TransferBuffer);
    e.dataLength = in ? extent : 0;
    bus.capture.write(e);
}

// A URB whose last packet is done: its statuses, with an injected fault applied.
NTSTATUS FinishExchanged(UsbDevice& dev, Pipe& pipe, QueuedUrb& req) {
    URB_ISOCH_TRANSFER& t = req.urb->UrbIsochronousTransfer;
    auto countErrors = [&t] {
        ULONG n = 0;
        for (ULONG i = 0; i < t.NumberOfPackets; ++i)
            n += USBD_SUCCESS(t.IsoPacket[i].Status) ? 0 : 1;
        return n;
    };
    ULONG errors = countErrors();
    const bool allFailed = errors == t.NumberOfPackets;
    USBD_STATUS urbStatus = allFailed ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS;
    NTSTATUS irpStatus = allFailed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;

    IsoCounters& c = dev.counters[pipe.endpoint];
    c.failedPackets += errors;
    auto faults = dev.isoFaults.find(pipe.endpoint);
    if (faults != dev.isoFaults.end() && !faults->second.empty()) {
        const IsoFault f = faults->second.front();
        faults->second.pop_front();
        if (f.packetStatus != USBD_STATUS_SUCCESS) {
            for (ULONG i = 0; i < t.NumberOfPackets; ++i)
                if (f.packet < 0 || static_cast<ULONG>(f.packet) == i)
                    t.IsoPacket[i].Status = f.packetStatus;
            errors = countErrors();
        }
        if (f.urbStatus != USBD_STATUS_SUCCESS)
            urbStatus = f.urbStatus;
        if (f.irpStatus != STATUS_SUCCESS)
            irpStatus = f.irpStatus;
    }
    t.ErrorCount = errors;
    req.urb->UrbHeader.Status = urbStatus;
    c.completedUrbs++;
    c.completedPackets += t.NumberOfPackets;
    return irpStatus;
}

// What the URB's packet status says of a packet the device answered.
USBD_STATUS PacketStatusOf(PacketResult result) {
    switch (result) {
    case PacketResult::Ok:
        return USBD_STATUS_SUCCESS;
    case PacketResult::NotResponding:
        return USBD_STATUS_DEV_NOT_RESPONDING;
    case PacketResult::Refused:
        break;
    }
    return USBD_STATUS_ISOCH_REQUEST_FAILED;
}

void ExchangePacket(UsbDevice& dev, Pipe& pipe, QueuedUrb& req) {
    URB_ISOCH_TRANSFER& t = req.urb->UrbIsochronousTransfer;
    USBD_ISO_PACKET_DESCRIPTOR& packet = t.IsoPacket[req.nextPacket];
    const ULONG room = PacketRoom(t, req.nextPacket);
    auto* data = static_cast<std::uint8_t*>(t.TransferBuffer) + packet.Offset;
    if (DirectionOf(pipe) == kDirIn) {
        const std::uint32_t max = std::min<std::uint32_t>(room, pipe.maximumPacketSize);
        std::uint32_t length = 0;
        packet.Status = PacketStatusOf(dev.model->isoIn(pipe.endpoint, data, max, &length));
        packet.Length = std::min(length, max);
    } else {
        packet.Status = PacketStatusOf(dev.model->isoOut(pipe.endpoint & 0x0F, data, room));
    }
    req.nextPacket++;
}

void RunPipeFrame(HostController& bus, UsbDevice& dev, Pipe& pipe, std::uint64_t frame) {
    auto it =
        std::find_if(pipe.queue.begin(), pipe.queue.end(), [](const QueuedUrb& r) { return !r.cancelOwned; });
    if (it == pipe.queue.end() || it->startFrame + it->nextPacket > frame)
        return;
    ExchangePacket(dev, pipe, *it);
    if (it->nextPacket < it->urb->UrbIsochronousTransfer.NumberOfPackets)
        return;
    if (IoSetCancelRoutine(it->irp, nullptr) == nullptr) {
        it->cancelOwned = true; // being cancelled: the cancel routine takes it out
        return;
    }
    QueuedUrb req = *it;
    pipe.queue.erase(it);
    const NTSTATUS status = FinishExchanged(dev, pipe, req);
    Complete(bus, dev, pipe, req, status);
}

void RunFrame(HostController& bus, std::uint64_t frame) {
    for (auto& owned : bus.devices) {
        UsbDevice& dev = *owned;
        if (dev.model == nullptr || frame < dev.attachFrame)
            continue;
        if (!dev.model->connected()) {
            FailDeviceGone(bus, dev);
            continue;
        }
        dev.model->startFrame(frame - dev.attachFrame);
        for (auto& [value, pipe] : dev.pipes) {
            if (pipe->type == UsbdPipeTypeIsochronous)
                RunPipeFrame(bus, dev, *pipe, frame);
            else if (pipe->type == UsbdPipeTypeInterrupt)
                RunInterruptPipe(bus, dev, *pipe, frame);
        }
        dev.model->endFrame(frame - dev.attachFrame);
    }
}

// Takes a request out of its queue when the completing side wins the cancel routine; a request whose
// routine is already taken stays for its cancel routine.
void FailQueued(HostController& bus, UsbDevice& dev, Pipe& pipe, NTSTATUS irpStatus, USBD_STATUS urbStatus,
                bool countAsCancel) {
    for (auto it = pipe.queue.begin(); it != pipe.queue.end();) {
        if (!it->cancelOwned && IoSetCancelRoutine(it->irp, nullptr) != nullptr) {
            QueuedUrb req = *it;
            it = pipe.queue.erase(it);
            req.urb->UrbHeader.Status = urbStatus;
            IsoCounters& c = dev.counters[pipe.endpoint];
            (countAsCancel ? c.cancelledUrbs : c.failedUrbs)++;
            Complete(bus, dev, pipe, req, irpStatus);
        } else {
            it->cancelOwned = true;
            ++it;
        }
    }
}

// Takes the IRP out of the device's queues and completes it cancelled; false when it is not queued.
bool CancelQueued(HostController& bus, UsbDevice& dev, PIRP irp) {
    for (auto& [value, pipe] : dev.pipes) {
        auto it = std::find_if(pipe->queue.begin(), pipe->queue.end(),
                               [irp](const QueuedUrb& r) { return r.irp == irp; });
        if (it != pipe->queue.end()) {
            QueuedUrb req = *it;
            pipe->queue.erase(it);
            req.urb->UrbHeader.Status = USBD_STATUS_CANCELED;
            dev.counters[pipe->endpoint].cancelledUrbs++;
            Complete(bus, dev, *pipe, req, STATUS_CANCELLED);
            return true;
        }
    }
    return false;
}

// The cancel routine of a queued isochronous URB. Called by IoCancelIrp with the cancel spin lock held;
// the completion is deferred to a DPC so that the canceller is not re-entered.
void CancelQueuedUrb(PDEVICE_OBJECT pdo, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    HostController& bus = Bus();
    std::lock_guard<std::mutex> guard(bus.lock);
    // Looked up rather than taken from the extension: the PDO (the device's or one of its functions')
    // may be going away with its device.
    for (auto& dev : bus.devices) {
        bool owner = dev->pdo == pdo;
        for (const auto& f : dev->functions)
            owner = owner || f->pdo == pdo;
        if (owner && CancelQueued(bus, *dev, irp))
            break;
    }
}

// The inline failure mode: the URB fails and completes before the dispatch returns (bus lock released).
bool FailInline(HostController& bus, UsbDevice& dev, PIRP irp, PURB urb) {
    {
        std::lock_guard<std::mutex> guard(bus.lock);
        if (dev.isoInlineFailures == 0)
            return false;
        dev.isoInlineFailures--;
        urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
        if (Pipe* pipe = FindPipe(dev, urb->UrbIsochronousTransfer.PipeHandle))
            dev.counters[pipe->endpoint].failedUrbs++;
    }
    irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return true;
}

} // namespace

void Complete(HostController& bus, UsbDevice& dev, Pipe& pipe, QueuedUrb& req, NTSTATUS irpStatus) {
    if (pipe.type == UsbdPipeTypeInterrupt)
        FinishInterrupt(bus, dev, pipe, req, irpStatus);
    else
        CaptureComplete(bus, dev, pipe, req, irpStatus);
    QueueDone(bus, DirectionOf(pipe), req.irp, irpStatus);
}

bool ArmCancel(HostController& bus, UsbDevice& dev, Pipe& pipe) {
    PIRP irp = pipe.queue.back().irp;
    IoSetCancelRoutine(irp, CancelQueuedUrb);
    // Cancelled before the routine was set: complete it now (deferred), unless IoCancelIrp already
    // took the routine, in which case the routine (waiting for the bus lock) completes it.
    if (std::atomic_ref<BOOLEAN>(irp->Cancel).load(std::memory_order_acquire) &&
        IoSetCancelRoutine(irp, nullptr) != nullptr) {
        QueuedUrb req = pipe.queue.back();
        pipe.queue.pop_back();
        req.urb->UrbHeader.Status = USBD_STATUS_CANCELED;
        dev.counters[pipe.endpoint].cancelledUrbs++;
        Complete(bus, dev, pipe, req, STATUS_CANCELLED);
        return false;
    }
    return true;
}

NTSTATUS SubmitIsoUrb(HostController& bus, UsbDevice& dev, PIRP irp, PURB urb) {
    if (FailInline(bus, dev, irp, urb))
        return STATUS_DEVICE_NOT_CONNECTED;
    IoMarkIrpPending(irp);
    std::lock_guard<std::mutex> guard(bus.lock);
    URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
    Pipe* pipe = dev.gone() ? nullptr : FindPipe(dev, t.PipeHandle);
    const Direction dir = pipe != nullptr ? DirectionOf(*pipe) : kDirIn;
    NTSTATUS refused = STATUS_SUCCESS;
    USBD_STATUS urbStatus = USBD_STATUS_SUCCESS;
    std::uint64_t start = 0;
    if (dev.gone()) {
        refused = STATUS_DEVICE_NOT_CONNECTED;
        urbStatus = USBD_STATUS_DEVICE_GONE;
    } else if (pipe == nullptr) {
        refused = STATUS_INVALID_PARAMETER;
        urbStatus = USBD_STATUS_INVALID_PIPE_HANDLE;
    } else if (pipe->type != UsbdPipeTypeIsochronous || !UrbIsWellFormed(urb)) {
        refused = STATUS_INVALID_PARAMETER;
        urbStatus = USBD_STATUS_INVALID_PARAMETER;
    } else {
        const std::uint64_t earliest = std::max({CurrentFrame() + 1, bus.lastFrame + 1, pipe->nextFreeFrame});
        start = earliest;
        if ((t.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) == 0) {
            // An explicit start frame names the low 32 bits of the bus frame number.
            start = (earliest & ~std::uint64_t{0xFFFFFFFF}) | t.StartFrame;
            if (start < earliest || start > earliest + kStartFrameRange) {
                refused = STATUS_INVALID_PARAMETER;
                urbStatus = USBD_STATUS_BAD_START_FRAME;
            }
        }
    }

    if (refused != STATUS_SUCCESS) {
        urb->UrbHeader.Status = urbStatus;
        if (pipe != nullptr)
            dev.counters[pipe->endpoint].failedUrbs++;
        QueueDone(bus, dir, irp, refused);
    } else {
        t.StartFrame = static_cast<ULONG>(start);
        t.ErrorCount = 0;
        urb->UrbHeader.Status = USBD_STATUS_PENDING;
        for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
            t.IsoPacket[i].Status = USBD_STATUS_PENDING;
            if (dir == kDirIn)
                t.IsoPacket[i].Length = 0;
        }
        const std::uint64_t previousFreeFrame = pipe->nextFreeFrame;
        pipe->nextFreeFrame = start + t.NumberOfPackets;
        pipe->queue.push_back(QueuedUrb{irp, urb, start});
        CaptureSubmit(bus, dev, *pipe, pipe->queue.back());
        if (!ArmCancel(bus, dev, *pipe))
            pipe->nextFreeFrame = previousFreeFrame;
    }
    return STATUS_PENDING;
}

void RunFrames(HostController& bus) {
    std::lock_guard<std::mutex> guard(bus.lock);
    if (!bus.running)
        return;
    const std::uint64_t now = CurrentFrame();
    while (bus.lastFrame < now) {
        bus.lastFrame++;
        RunFrame(bus, bus.lastFrame);
    }
}

void FlushPipe(HostController& bus, UsbDevice& dev, Pipe& pipe, NTSTATUS irpStatus, USBD_STATUS urbStatus) {
    FailQueued(bus, dev, pipe, irpStatus, urbStatus, irpStatus == STATUS_CANCELLED);
}

void FailDeviceGone(HostController& bus, UsbDevice& dev) {
    for (auto& [value, pipe] : dev.pipes)
        FailQueued(bus, dev, *pipe, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, false);
}

} // namespace platform::usb

// Interrupt IN transfers.
//
// Model. An interrupt pipe keeps a FIFO of URBs like an isochronous one. Its endpoint is polled by the
// frame work at most once every bInterval frames (1 ms each at full speed), and only while a URB waits:
// the head URB asks the device for one packet of up to wMaxPacketSize bytes (or the room left in its
// buffer). A device with nothing to send NAKs and the URB waits for the next poll; a packet is
// appended to the buffer, and a short packet or a full buffer completes the URB with the bytes
// received. Completion, cancel and failure take the paths of isochronous URBs (iso_scheduler.cpp): the
// IN completion DPC, the shared cancel routine, the device-gone flush. Runs with the bus lock held.
#include "platform/usb/internal/host_controller.h"

#include <algorithm>

namespace platform::usb {

namespace {

bool IsInterruptIn(const Pipe& pipe) {
    return pipe.type == UsbdPipeTypeInterrupt && (pipe.endpoint & USB_ENDPOINT_DIRECTION_MASK) != 0;
}

UsbmonEvent InterruptEvent(const UsbDevice& dev, const Pipe& pipe, const QueuedUrb& req, char type) {
    const URB_BULK_OR_INTERRUPT_TRANSFER& t = req.urb->UrbBulkOrInterruptTransfer;
    UsbmonEvent e;
    e.id = reinterpret_cast<std::uintptr_t>(req.urb);
    e.type = type;
    e.xferType = kUsbmonInterrupt;
    e.epnum = pipe.endpoint;
    e.devnum = dev.address;
    e.busnum = kBusNumber;
    e.timeUs = NowMicroseconds();
    e.interval = pipe.interval;
    e.xferFlags = kUsbmonDirIn | ((t.TransferFlags & USBD_SHORT_TRANSFER_OK) == 0 ? kUsbmonShortNotOk : 0);
    return e;
}

void CaptureSubmit(HostController& bus, const UsbDevice& dev, const Pipe& pipe, const QueuedUrb& req) {
    if (!bus.capture.isOpen())
        return;
    UsbmonEvent e = InterruptEvent(dev, pipe, req, 'S');
    e.status = kUsbmonInProgress;
    e.length = req.urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    e.dataFlag = kUsbmonDataIncoming;
    bus.capture.write(e);
}

bool UrbIsWellFormed(const PURB urb) {
    const URB_BULK_OR_INTERRUPT_TRANSFER& t = urb->UrbBulkOrInterruptTransfer;
    return urb->UrbHeader.Length >= sizeof(URB_BULK_OR_INTERRUPT_TRANSFER) && t.TransferBufferLength > 0 &&
           t.TransferBuffer != nullptr && (t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
}

} // namespace

NTSTATUS SubmitInterruptUrb(HostController& bus, UsbDevice& dev, PIRP irp, PURB urb) {
    IoMarkIrpPending(irp);
    std::lock_guard<std::mutex> guard(bus.lock);
    Pipe* pipe = dev.gone() ? nullptr : FindPipe(dev, urb->UrbBulkOrInterruptTransfer.PipeHandle);
    NTSTATUS refused = STATUS_SUCCESS;
    USBD_STATUS urbStatus = USBD_STATUS_SUCCESS;
    if (dev.gone()) {
        refused = STATUS_DEVICE_NOT_CONNECTED;
        urbStatus = USBD_STATUS_DEVICE_GONE;
    } else if (pipe == nullptr) {
        refused = STATUS_INVALID_PARAMETER;
        urbStatus = USBD_STATUS_INVALID_PIPE_HANDLE;
    } else if (!IsInterruptIn(*pipe) || !UrbIsWellFormed(urb)) {
        refused = STATUS_INVALID_PARAMETER;
        urbStatus = USBD_STATUS_INVALID_PARAMETER;
    }
    if (refused != STATUS_SUCCESS) {
        urb->UrbHeader.Status = urbStatus;
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
        if (pipe != nullptr)
            dev.counters[pipe->endpoint].failedUrbs++;
        QueueDone(bus, kDirIn, irp, refused);
    } else {
        urb->UrbHeader.Status = USBD_STATUS_PENDING;
        if (pipe->queue.empty())
            pipe->nextPoll = std::max(pipe->nextPoll, std::max(CurrentFrame(), bus.lastFrame) + 1);
        pipe->queue.push_back(QueuedUrb{irp, urb, 0});
        CaptureSubmit(bus, dev, *pipe, pipe->queue.back());
        ArmCancel(bus, dev, *pipe);
    }
    return STATUS_PENDING;
}

void RunInterruptPipe(HostController& bus, UsbDevice& dev, Pipe& pipe, std::uint64_t frame) {
    if (!IsInterruptIn(pipe) || frame < pipe.nextPoll)
        return;
    auto it =
        std::find_if(pipe.queue.begin(), pipe.queue.end(), [](const QueuedUrb& r) { return !r.cancelOwned; });
    if (it == pipe.queue.end())
        return;
    pipe.nextPoll = frame + std::max<UCHAR>(pipe.interval, 1);
    URB_BULK_OR_INTERRUPT_TRANSFER& t = it->urb->UrbBulkOrInterruptTransfer;
    const std::uint32_t room =
        std::min<std::uint32_t>(t.TransferBufferLength - it->received, pipe.maximumPacketSize);
    std::uint32_t length = 0;
    if (!dev.model->interruptIn(pipe.endpoint, static_cast<std::uint8_t*>(t.TransferBuffer) + it->received,
                                room, &length))
        return; // NAK
    length = std::min(length, room);
    it->received += length;
    if (length == pipe.maximumPacketSize && it->received < t.TransferBufferLength)
        return; // a full packet: the transfer goes on at the next poll
    if (IoSetCancelRoutine(it->irp, nullptr) == nullptr) {
        it->cancelOwned = true; // being cancelled: the cancel routine takes it out
        return;
    }
    QueuedUrb req = *it;
    pipe.queue.erase(it);
    req.urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    IsoCounters& c = dev.counters[pipe.endpoint];
    c.completedUrbs++;
    c.completedPackets++;
    Complete(bus, dev, pipe, req, STATUS_SUCCESS);
}

void FinishInterrupt(HostController& bus, const UsbDevice& dev, const Pipe& pipe, const QueuedUrb& req,
                     NTSTATUS irpStatus) {
    URB_BULK_OR_INTERRUPT_TRANSFER& t = req.urb->UrbBulkOrInterruptTransfer;
    t.TransferBufferLength = req.received;
    if (!bus.capture.isOpen())
        return;
    UsbmonEvent e = InterruptEvent(dev, pipe, req, 'C');
    e.status = UsbmonStatus(req.urb->UrbHeader.Status);
    if (e.status == 0 && !NT_SUCCESS(irpStatus))
        e.status = irpStatus == STATUS_CANCELLED ? kUsbmonUnlinked : kUsbmonIoError;
    e.length = req.received;
    e.data = static_cast<const std::uint8_t*>(t.TransferBuffer);
    e.dataLength = req.received;
    bus.capture.write(e);
}

} // namespace platform::usb

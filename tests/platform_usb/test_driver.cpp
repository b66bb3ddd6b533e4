/*
 * Sends URBs to the device below and records how each asynchronous one completes. Both paths go
 * through Send(), which marks the calling thread so that OnComplete can tell an inline completion
 * from a deferred one. A transfer is allocated once, then submitted, recorded and, if asked,
 * rebuilt and submitted again with the same IRP. The recorded list is shared between the test
 * thread and the completing threads under mutex_, while streamLock_ covers only the resubmit.
 */
#include "tests/platform_usb/test_driver.h"

#include "platform/sim/io.h"

#include <gtest/gtest.h>

namespace usbtest {

namespace {

// It is per thread so that a completion on a DPC processor is not taken for an inline one while
// another thread is inside Send(). It counts because an inline completion may resubmit and nest
// the calls.
thread_local int t_insideCall = 0; // > 0 while this thread is inside the driver's IoCallDriver

NTSTATUS NoEntry(PDRIVER_OBJECT, PUNICODE_STRING) {
    return STATUS_SUCCESS;
}

NTSTATUS Send(PDEVICE_OBJECT lower, PIRP irp) {
    ++t_insideCall;
    const NTSTATUS status = IoCallDriver(lower, irp);
    --t_insideCall;
    return status;
}

} // namespace

TestDriver::TestDriver(PDEVICE_OBJECT pdo) {
    KeInitializeSpinLock(&streamLock_);
    driver_ = sim::io::loadDriver("usbtestfn", NoEntry);
    fdo_ = sim::io::createDevice(driver_);
    // The device returned by the attach receives all requests, and its StackSize sets the size of
    // the transfers' IRPs.
    lower_ = IoAttachDeviceToDeviceStack(fdo_, pdo);
}

// No transfer may still be pending here: the IRPs are freed without a cancel or a wait. Freeing
// them is this class's job because OnComplete keeps every IRP from the I/O manager.
TestDriver::~TestDriver() {
    for (auto& t : transfers_)
        IoFreeIrp(t->irp);
    IoDetachDevice(lower_);
    IoDeleteDevice(fdo_);
    sim::io::unloadDriver(driver_);
}

NTSTATUS TestDriver::callSync(PURB urb, NTSTATUS* answered) {
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lower_, nullptr, 0, nullptr, 0,
                                             TRUE, &done, &iosb);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = Send(lower_, irp);
    if (answered != nullptr)
        *answered = status;
    if (status == STATUS_PENDING) {
        // The wait has no timeout because the event and the status block live on this stack frame
        // and must outlast the request. The I/O manager frees the built IRP itself.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

// Needs at least one packet, since the buffer takes packets - 1 full steps plus the last packet:
// three packets of 264 with a last one of 270 give 798 bytes.
Transfer* TestDriver::isoTransfer(USBD_PIPE_HANDLE pipe, bool in, std::uint32_t packets,
                                  std::uint32_t packetBytes, std::uint32_t lastPacketBytes) {
    auto t = std::make_unique<Transfer>();
    t->driver = this;
    t->packetBytes = packetBytes;
    t->irp = IoAllocateIrp(lower_->StackSize, FALSE);
    t->urbStorage.assign((GET_ISO_URB_SIZE(packets) + 7) / 8, 0);
    const std::uint32_t last = lastPacketBytes != 0 ? lastPacketBytes : packetBytes;
    t->buffer.assign((packets - 1) * packetBytes + last, 0);
    URB_ISOCH_TRANSFER& iso = t->urb()->UrbIsochronousTransfer;
    iso.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(packets));
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = pipe;
    iso.TransferFlags =
        (in ? USBD_TRANSFER_DIRECTION_IN : 0) | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
    iso.NumberOfPackets = packets;
    // The vector owns pointers, so a Transfer keeps its address when the vector grows. The bus and
    // the completion context rely on that.
    transfers_.push_back(std::move(t));
    Transfer* out = transfers_.back().get();
    rebuild(*out);
    return out;
}

Transfer* TestDriver::interruptTransfer(USBD_PIPE_HANDLE pipe, std::uint32_t bytes) {
    auto t = std::make_unique<Transfer>();
    t->driver = this;
    t->irp = IoAllocateIrp(lower_->StackSize, FALSE);
    t->urbStorage.assign((sizeof(URB_BULK_OR_INTERRUPT_TRANSFER) + 7) / 8, 0);
    t->buffer.assign(bytes, 0);
    UsbBuildInterruptOrBulkTransferRequest(t->urb(), sizeof(URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
                                           t->buffer.data(), nullptr, bytes,
                                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    transfers_.push_back(std::move(t));
    return transfers_.back().get();
}

// Restores the fields that an earlier run overwrote, so the same URB can be sent again. An
// interrupt URB needs only its full buffer length back.
void TestDriver::rebuild(Transfer& t) {
    if (t.urb()->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        t.urb()->UrbBulkOrInterruptTransfer.TransferBufferLength = static_cast<ULONG>(t.buffer.size());
        return;
    }
    URB_ISOCH_TRANSFER& iso = t.urb()->UrbIsochronousTransfer;
    iso.TransferBuffer = t.buffer.data();
    iso.TransferBufferLength = static_cast<ULONG>(t.buffer.size());
    iso.StartFrame = 0;
    const std::uint32_t packets = iso.NumberOfPackets;
    for (std::uint32_t i = 0; i < packets; ++i) {
        iso.IsoPacket[i].Offset = i * t.packetBytes;
        iso.IsoPacket[i].Length = 0;
        iso.IsoPacket[i].Status = 0;
    }
}

NTSTATUS TestDriver::submit(Transfer& t) {
    // The stack location is filled in for every send, because the I/O manager clears it as the IRP
    // completes.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t.irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = t.urb();
    IoSetCompletionRoutine(t.irp, OnComplete, &t, TRUE, TRUE, TRUE);
    return Send(lower_, t.irp);
}

NTSTATUS TestDriver::OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* t = static_cast<Transfer*>(context);
    TestDriver* self = t->driver;
    {
        // The result is recorded before a resubmit can overwrite the statuses, and the mutex is
        // released first so that a nested completion could take it.
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->completions_.push_back({irp, irp->IoStatus.Status, t->urb()->UrbHeader.Status,
                                      KeGetCurrentIrql(), std::this_thread::get_id(), t_insideCall > 0});
    }
    if (t->resubmit && NT_SUCCESS(irp->IoStatus.Status)) {
        // As a streaming driver does: resubmit while holding a non-recursive spin lock, which an inline
        // completion would take a second time.
        KIRQL old;
        KeAcquireSpinLock(&self->streamLock_, &old);
        self->rebuild(*t);
        self->submit(*t);
        KeReleaseSpinLock(&self->streamLock_, old);
    }
    // This stops the I/O manager's completion work and leaves the IRP with its Transfer, for reuse
    // or for the destructor.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

std::vector<Completion> TestDriver::completions() {
    std::lock_guard<std::mutex> guard(mutex_);
    return completions_;
}

std::size_t TestDriver::completionCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return completions_.size();
}

} // namespace usbtest

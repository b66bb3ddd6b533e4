// Isochronous transfer cycle.
//
// Model: a fixed set of transfers is kept in flight on each streaming pipe: ten one-packet IN
// transfers on the capture pipe and bufferCount OUT transfers of packetsPerOutUrb 1 ms packets on
// the playback pipe. There is no thread and no timer: the host controller's completions drive both
// streams at DISPATCH_LEVEL. An IN completion hands its payload to the capture path and resubmits;
// an OUT completion mixes the next transfer's frames into its buffer and resubmits. Each completion
// holds its side's lock (inputLock / outputLock, never both) while it decides and processes the
// payload, and sends the transfer down again after releasing it: a lower driver may complete the
// request inside the call, and the completion routine then runs again, nested, and takes the lock.
//
// Ending a stream: the stop marks the stream `stopping` under its side's lock, cancels the packets
// and waits until no transfer is in flight. A completion that sees the mark, or a failed transfer,
// gives its transfer up under the same lock (inFlight falls; at 0 `drained` is set and `streaming`
// drops). A transfer a completion decided to resubmit stays in flight until it completes again; a
// cancel that finds it between the decision and the resubmission marks the request, and the bus then
// completes it cancelled. So after the wait and one pass through the lock no completion touches the
// stream's records any more and they are released. Start and stop run at PASSIVE_LEVEL; one stop runs
// at a time per engine.
#include "usbdriver/iso_cycle.h"

#include "platform/kernel/debug_print.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/pool.h"
#include "platform/usb/urb.h"
#include "usbdriver/capture_path.h"
#include "usbdriver/playback_path.h"
#include "usbdriver/shared_fields.h"
#include "usbdriver/stream_engine.h"
#include "usbdriver/usb_control.h"

namespace {

inline constexpr ULONG DIRECTION_IN = 1;  // IsoStream::direction, also the engine tables' capture index
inline constexpr ULONG DIRECTION_OUT = 0; // playback
static_assert(DIRECTION_IN == DIRECTION_CAPTURE && DIRECTION_OUT == DIRECTION_PLAYBACK);

inline constexpr ULONG IN_TRANSFER_FLAGS =
    USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;            // 7
inline constexpr ULONG OUT_TRANSFER_FLAGS = USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP; // 6
inline constexpr ULONG EXTRA_FRAME_RATE = 44100; // Hz: 44.1 frames per 1 ms packet
inline constexpr ULONG STOP_SETTLE_MS = 10;      // after the cancels, before the drain wait

bool ExtraFrameDue(const StreamEngine* engine) {
    return engine->sampleRate == EXTRA_FRAME_RATE && engine->outPacketCounter >= OUT_EXTRA_FRAME_PACKETS;
}

// Bytes of a transfer's payload buffer in use.
ULONG TransferLength(const StreamEngine* engine, ULONG direction) {
    return direction == DIRECTION_IN ? engine->inPacketBytes
                                     : engine->outUrbBytes + 2 * engine->playbackBytesPerSample;
}

// The one decision of both completions: a transfer ends when its request failed (cancelled, refused,
// the device gone), when the bus reports the device gone, or when one of its packets found the device
// not responding. Other packet errors only lose that packet's audio.
bool TransferEnds(NTSTATUS irpStatus, const URB_ISOCH_TRANSFER& iso) {
    if (!NT_SUCCESS(irpStatus) || iso.Hdr.Status == USBD_STATUS_DEVICE_GONE)
        return true;
    for (ULONG i = 0; iso.ErrorCount > 0 && i < iso.NumberOfPackets; ++i) {
        if (iso.IsoPacket[i].Status == USBD_STATUS_DEV_NOT_RESPONDING)
            return true;
    }
    return false;
}

// The capture side's report of a transfer with packet errors: the count, then each failed packet up to
// the first that found the device not responding. True when one did.
bool ReportInputErrors(const URB_ISOCH_TRANSFER& iso) {
    DbgPrint("USB Common: ");
    DbgPrint("I AsyncInComplete ErrorCount-%d", iso.ErrorCount);
    DbgPrint("\n");
    for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
        const USBD_STATUS packet = iso.IsoPacket[i].Status;
        if (USBD_SUCCESS(packet))
            continue;
        DbgPrint("USB Common: ");
        DbgPrint("II AsyncInComplete ErrorPacket[%d] - %X", i, static_cast<ULONG>(packet));
        DbgPrint("\n");
        if (packet == USBD_STATUS_DEV_NOT_RESPONDING)
            return true;
    }
    return false;
}

// A transfer ends: inFlight falls; the last one sets `drained` and ends streaming. The side's lock is
// held, so that the stop releases the records only after this has run.
void GiveUpTransfer(IsoStream* stream) {
    if (InterlockedDecrement(&stream->inFlight) == 0) {
        KeSetEvent(&stream->drained, IO_NO_INCREMENT, FALSE);
        StoreRelease(stream->engine->streaming, 0u);
    }
}

IsoStream* AllocStream(StreamEngine* engine, ULONG direction, PUSBD_PIPE_INFORMATION pipe) {
    auto* stream =
        static_cast<IsoStream*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IsoStream), STREAM_POOL_TAG));
    if (stream != nullptr) {
        RtlZeroMemory(stream, sizeof(*stream));
        stream->engine = engine;
        stream->direction = direction;
        stream->functionDevice = engine->functionDevice;
        stream->pipe = pipe;
        KeInitializeEvent(&stream->drained, NotificationEvent, FALSE);
    }
    return stream;
}

// Waits (without a time-out) until no transfer of the stream is in flight.
void WaitDrained(IsoStream* stream) {
    while (LoadAcquire(stream->inFlight) != 0) {
        KeWaitForSingleObject(&stream->drained, Executive, KernelMode, FALSE, nullptr);
        // A signal left from an earlier fall to 0 (a start whose first transfers failed at once).
        if (LoadAcquire(stream->inFlight) != 0)
            KeClearEvent(&stream->drained);
    }
}

void EmptyEngineRing(StreamEngine* engine, WdmAudioRingBuffer* ring, PUCHAR storage, ULONG direction) {
    if (storage == nullptr)
        return;
    KIRQL irql;
    KeAcquireSpinLock(SideLock(engine, direction), &irql);
    ResetAndClearRing(ring);
    KeReleaseSpinLock(SideLock(engine, direction), irql);
}

// One stream: record, pipe reset, transfers 0..count-1. *started receives the running record, or null
// when a submission failed (the stream is released then); *submitted tells whether transfers were sent
// (a failure before that leaves the other stream alone).
NTSTATUS StartStream(StreamEngine* engine, ULONG direction, PUSBD_PIPE_INFORMATION pipe, ULONG count,
                     IsoStream** started, bool* submitted) {
    *started = nullptr;
    *submitted = false;
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    IsoStream* stream = AllocStream(engine, direction, pipe);
    if (stream != nullptr) {
        status = UsbResetPipe(engine, pipe->PipeHandle);
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(stream, STREAM_POOL_TAG);
        } else {
            *submitted = true;
            // The first failed submission is the start's answer, even when later ones went through.
            for (ULONG i = 0; i < count; ++i) {
                const NTSTATUS sent = SubmitIsoTransfer(engine, direction, stream, i);
                if (NT_SUCCESS(status))
                    status = sent;
            }
            // A failed submission, or nothing left in flight: the stream ends before the start does.
            if (!NT_SUCCESS(status) || LoadAcquire(stream->inFlight) == 0)
                FreeIsoStream(engine, stream, ENGINE_MAX_TRANSFERS, false);
            else
                *started = stream;
        }
    }
    return status;
}

void AcquireStop(StreamEngine* engine) {
    while (InterlockedCompareExchange(&engine->stopBusy, 1, 0) != 0)
        KeWaitForSingleObject(&engine->stopIdle, Executive, KernelMode, FALSE, nullptr);
    KeClearEvent(&engine->stopIdle);
}

void ReleaseStop(StreamEngine* engine) {
    InterlockedExchange(&engine->stopBusy, 0);
    KeSetEvent(&engine->stopIdle, IO_NO_INCREMENT, FALSE);
}

} // namespace

NTSTATUS StartStreaming(StreamEngine* engine) {
    NTSTATUS status = STATUS_SUCCESS;
    if (StreamsRunning(engine))
        return STATUS_INVALID_PARAMETER;

    KIRQL irql;
    KeAcquireSpinLock(&engine->outputLock, &irql);
    for (auto& kind : engine->loopbackFed)
        for (ULONG64& fed : kind)
            fed = 0;
    StoreRelaxed(engine->mixPending, 0u);
    engine->mixHalf = 0;
    engine->outPacketCounter = 0;
    engine->preRollCount = 0;
    KeReleaseSpinLock(&engine->outputLock, irql);
    KeAcquireSpinLock(&engine->inputLock, &irql);
    engine->asioHalf = 0;
    KeReleaseSpinLock(&engine->inputLock, irql);
    if (engine->status != nullptr)
        SetStatusWord(engine->status->clientWatchdog, 0);

    PUSBD_PIPE_INFORMATION inPipe = nullptr;
    PUSBD_PIPE_INFORMATION outPipe = nullptr;
    for (ULONG i = 0; i < engine->pipeCount && (inPipe == nullptr || outPipe == nullptr); ++i) {
        PUSBD_PIPE_INFORMATION pipe = engine->pipes[i];
        if (pipe == nullptr || pipe->PipeType != UsbdPipeTypeIsochronous)
            continue;
        if ((pipe->EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0) {
            if (inPipe == nullptr)
                inPipe = pipe;
        } else if (outPipe == nullptr) {
            outPipe = pipe;
        }
    }
    if (inPipe == nullptr && outPipe == nullptr)
        return STATUS_INVALID_PARAMETER;

    bool submitted = false;
    IsoStream* in = nullptr;
    if (inPipe != nullptr) {
        EmptyEngineRing(engine, &engine->inputRing, engine->inputStorage, DIRECTION_IN);
        status = StartStream(engine, DIRECTION_IN, inPipe, IN_TRANSFERS, &in, &submitted);
        StoreRelease(engine->inStream, in);
    }
    IsoStream* out = nullptr;
    if (outPipe != nullptr && (inPipe == nullptr || in != nullptr)) {
        EmptyEngineRing(engine, &engine->asioOutRing, engine->asioOutStorage, DIRECTION_OUT);
        const ULONG count =
            engine->bufferCount < ENGINE_MAX_TRANSFERS ? engine->bufferCount : ENGINE_MAX_TRANSFERS;
        status = StartStream(engine, DIRECTION_OUT, outPipe, count, &out, &submitted);
        StoreRelease(engine->outStream, out);
        // A failed submission also stops the capture side; a failed record or pipe reset leaves it running.
        if (out == nullptr && submitted && !NT_SUCCESS(status))
            StopStreaming(engine);
    }
    const bool running = outPipe != nullptr ? out != nullptr : in != nullptr;
    if (running)
        StoreRelease(engine->streaming, 1u);
    ClearStatusPeaks(engine->status);
    return status;
}

NTSTATUS StopStreaming(StreamEngine* engine) {
    ClearStatusPeaks(engine->status);
    AcquireStop(engine);
    KeCancelTimer(&engine->inputLostTimer);
    if (IsoStream* out = LoadAcquire(engine->outStream)) {
        FreeIsoStream(engine, out, ENGINE_MAX_TRANSFERS, false);
        StoreRelease(engine->outStream, nullptr);
    }
    if (IsoStream* in = LoadAcquire(engine->inStream)) {
        FreeIsoStream(engine, in, ENGINE_MAX_TRANSFERS, false);
        StoreRelease(engine->inStream, nullptr);
    }
    ClearStatusPeaks(engine->status);
    ReleaseStop(engine);
    return STATUS_SUCCESS;
}

void FreeIsoStream(StreamEngine* engine, IsoStream* stream, ULONG count, bool freePackets) {
    const ULONG direction = stream->direction;
    const ULONG slots = count < ENGINE_MAX_TRANSFERS ? count : ENGINE_MAX_TRANSFERS;
    KIRQL irql;

    KeAcquireSpinLock(SideLock(engine, direction), &irql);
    stream->stopping = 1;
    KeReleaseSpinLock(SideLock(engine, direction), irql);

    for (ULONG i = 0; i < slots; ++i) {
        IsoTransfer* transfer = stream->transfers[i];
        if (transfer != nullptr && transfer->irp != nullptr)
            IoCancelIrp(transfer->irp);
    }
    StallMilliseconds(STOP_SETTLE_MS);
    WaitDrained(stream);
    // The completion that gave the last transfer up has left the lock, and with it the records.
    KeAcquireSpinLock(SideLock(engine, direction), &irql);
    KeReleaseSpinLock(SideLock(engine, direction), irql);
    KeClearEvent(&stream->drained);

    for (ULONG i = 0; i < slots; ++i) {
        IsoTransfer* transfer = stream->transfers[i];
        if (transfer == nullptr)
            continue;
        if (transfer->buffer != nullptr)
            RtlZeroMemory(transfer->buffer, transfer->length);
        if (transfer->urb != nullptr)
            ExFreePoolWithTag(transfer->urb, STREAM_POOL_TAG);
        if (freePackets && transfer->irp != nullptr) {
            IoFreeIrp(transfer->irp);
            engine->irps[direction][transfer->index] = nullptr;
        }
        ExFreePoolWithTag(transfer, STREAM_POOL_TAG);
        stream->transfers[i] = nullptr;
    }
    ExFreePoolWithTag(stream, STREAM_POOL_TAG);
}

NTSTATUS SubmitIsoTransfer(StreamEngine* engine, ULONG direction, IsoStream* stream, ULONG index) {
    if (index >= ENGINE_MAX_TRANSFERS)
        return STATUS_INVALID_PARAMETER;
    auto* transfer =
        static_cast<IsoTransfer*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IsoTransfer), STREAM_POOL_TAG));
    if (transfer == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(transfer, sizeof(*transfer));

    PIRP& slot = engine->irps[direction][index];
    if (slot != nullptr)
        IoReuseIrp(slot, STATUS_PENDING);
    else
        slot = IoAllocateIrp(static_cast<CHAR>(engine->lowerDevice->StackSize + 1), FALSE);
    if (slot == nullptr) {
        ExFreePoolWithTag(transfer, STREAM_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    transfer->index = index;
    transfer->irp = slot;
    transfer->stream = stream;
    transfer->buffer = engine->transferBuffers[direction][index];
    transfer->length = TransferLength(engine, direction);
    RtlZeroMemory(transfer->buffer, transfer->length);

    const ULONG packets = direction == DIRECTION_IN ? engine->inPacketsPerUrb : engine->packetsPerOutUrb;
    const SIZE_T urbBytes = GET_ISO_URB_SIZE(packets);
    transfer->urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, urbBytes, STREAM_POOL_TAG));
    if (transfer->urb == nullptr) {
        IoFreeIrp(slot);
        slot = nullptr;
        ExFreePoolWithTag(transfer, STREAM_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(transfer->urb, urbBytes);
    transfer->urb->UrbHeader.Length = static_cast<USHORT>(urbBytes);

    // Completions of the transfers sent before this one already run and move the side's counters.
    KIRQL irql;
    KeAcquireSpinLock(SideLock(engine, direction), &irql);
    BuildIsoUrb(engine, direction, transfer);
    KeReleaseSpinLock(SideLock(engine, direction), irql);
    stream->transfers[index] = transfer;
    InterlockedIncrement(&stream->inFlight);
    const NTSTATUS sent = SubmitUrbAsync(engine, transfer->irp, transfer,
                                         direction == DIRECTION_IN ? AsyncInComplete : AsyncOutComplete);
    return NT_SUCCESS(sent) ? STATUS_SUCCESS : sent;
}

NTSTATUS BuildIsoUrb(StreamEngine* engine, ULONG direction, IsoTransfer* transfer) {
    if (transfer == nullptr || transfer->urb == nullptr || transfer->stream == nullptr)
        return STATUS_INVALID_PARAMETER;
    PURB urb = transfer->urb;
    // The URB was allocated for its packets; its size is kept in its header.
    const USHORT urbBytes = urb->UrbHeader.Length;
    const ULONG room = static_cast<ULONG>((urbBytes - offsetof(URB_ISOCH_TRANSFER, IsoPacket)) /
                                          sizeof(USBD_ISO_PACKET_DESCRIPTOR));

    ULONG packets, stride, length, flags;
    if (direction == DIRECTION_IN) {
        packets = engine->inPacketsPerUrb;
        stride = engine->inPacketBytes;
        length = engine->inPacketBytes;
        flags = IN_TRANSFER_FLAGS;
    } else {
        packets = engine->packetsPerOutUrb;
        stride = engine->outPacketBytes;
        length = engine->outUrbBytes + (ExtraFrameDue(engine) ? 2 * engine->playbackBytesPerSample : 0);
        flags = OUT_TRANSFER_FLAGS;
    }
    packets = packets < room ? packets : room;
    length = length < transfer->length ? length : transfer->length;

    RtlZeroMemory(urb, urbBytes);
    URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
    iso.Hdr.Length = urbBytes;
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = transfer->stream->pipe->PipeHandle;
    iso.TransferFlags = flags;
    iso.TransferBufferLength = length;
    iso.TransferBuffer = transfer->buffer;
    iso.TransferBufferMDL = nullptr;
    iso.UrbLink = nullptr;
    iso.StartFrame = 0;
    iso.NumberOfPackets = packets;
    for (ULONG i = 0; i < packets; ++i)
        iso.IsoPacket[i].Offset = i * stride;
    return STATUS_SUCCESS;
}

NTSTATUS AsyncInComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* transfer = static_cast<IsoTransfer*>(context);
    IsoStream* stream = transfer->stream;
    StreamEngine* engine = stream->engine;
    const URB_ISOCH_TRANSFER& iso = transfer->urb->UrbIsochronousTransfer;
    const bool ends = TransferEnds(irp->IoStatus.Status, iso);
    const bool notResponding =
        NT_SUCCESS(irp->IoStatus.Status) && iso.ErrorCount > 0 && ReportInputErrors(iso);

    KIRQL irql;
    KeAcquireSpinLock(&engine->inputLock, &irql);
    const bool resubmit = !ends && stream->stopping == 0;
    if (resubmit) {
        UnpackInputPackets(engine, transfer);
        DispatchInput(engine);
        BuildIsoUrb(engine, DIRECTION_IN, transfer);
    } else {
        GiveUpTransfer(stream);
    }
    KeReleaseSpinLock(&engine->inputLock, irql);

    if (notResponding) {
        DbgPrint("USB Common: ");
        DbgPrint("III in INPUT \n");
        DbgPrint("\n");
    }
    if (resubmit)
        SubmitUrbAsync(engine, irp, transfer, AsyncInComplete);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS AsyncOutComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* transfer = static_cast<IsoTransfer*>(context);
    IsoStream* stream = transfer->stream;
    StreamEngine* engine = stream->engine;
    const bool ends = TransferEnds(irp->IoStatus.Status, transfer->urb->UrbIsochronousTransfer);

    KIRQL irql;
    KeAcquireSpinLock(&engine->outputLock, &irql);
    const bool resubmit = !ends && stream->stopping == 0;
    if (resubmit) {
        engine->outPacketCounter += engine->packetsPerOutUrb;
        const ULONG frames = engine->samplesPerOutUrb + (ExtraFrameDue(engine) ? 1 : 0);
        RenderOutputTransfer(engine, transfer, frames);
        BuildIsoUrb(engine, DIRECTION_OUT, transfer);
        if (engine->outPacketCounter >= OUT_EXTRA_FRAME_PACKETS)
            engine->outPacketCounter -= OUT_EXTRA_FRAME_PACKETS;
    } else {
        GiveUpTransfer(stream);
    }
    KeReleaseSpinLock(&engine->outputLock, irql);

    if (resubmit) {
        SubmitUrbAsync(engine, irp, transfer, AsyncOutComplete);
        if (LoadAcquire(engine->mixPending) != 0)
            NotifyRenderDone(engine);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS UsbSelectIdleAlternates(StreamEngine* engine) {
    if (StreamsRunning(engine))
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = UsbSelectInterface(engine, USB_PLAYBACK_INTERFACE, USB_IDLE_ALTERNATE);
    const NTSTATUS capture = UsbSelectInterface(engine, USB_CAPTURE_INTERFACE, USB_IDLE_ALTERNATE);
    if (NT_SUCCESS(status))
        status = capture;
    StoreRelease(engine->streaming, 0u);
    return status;
}

void StallMilliseconds(ULONG n) {
    for (ULONG step = 0; step < n * 10; ++step)
        KeStallExecutionProcessor(100);
}

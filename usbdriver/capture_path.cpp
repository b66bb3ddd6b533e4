// Capture path.
//
// Model: the device sends one IN packet per millisecond (up to maxInSamples stereo frames of 2 or 3
// bytes per sample, little-endian, left first). UnpackInputPackets turns the packet into 8-byte frames
// of two MSB-aligned 32-bit samples in inputRing; DispatchInput then hands out every whole period of
// bufferSize frames: capture peaks, the ASIO input half the host does not work on, the Windows capture
// buffer (and from it wdmdriver's capture ring), loop-back routing in place of the physical input, the
// kernel link's capture notifications and the ASIO period event. Driven by the IN completion routine,
// DISPATCH_LEVEL, inputLock held; inputRing is written and read only here.
//
// Client buffers are written only within the capacity they were registered with. The loop-back rings
// are read here (the playback mix writes them under outputLock); a flush the writer side asks for is
// done by the ring's read routines, here, before the ring is read.
#include "usbdriver/capture_path.h"

#include "common/device_config.h"
#include "common/stream_kind.h"
#include "common/wdm_ring_buffer.h"
#include "usbdriver/device_core.h"
#include "usbdriver/kernel_link.h"
#include "usbdriver/sample_math.h"
#include "usbdriver/shared_fields.h"
#include "usbdriver/stream_engine.h"

namespace {

// Converts `count` wire frames of B bytes per sample into 8-byte ring frames, a frame in whole words
// (the machine is little-endian, as the wire): at 24 bits each frame is read in one 8-byte load, except
// the last, which reads its six bytes.
template <ULONG B>
ULONGLONG RingFrame(ULONGLONG wire) {
    const ULONG left = B == 3 ? static_cast<ULONG>(wire << 8) : static_cast<ULONG>(wire << 16);
    const ULONG right =
        B == 3 ? static_cast<ULONG>(wire >> 16) & 0xFFFFFF00u : static_cast<ULONG>(wire) & 0xFFFF0000u;
    return left | (static_cast<ULONGLONG>(right) << 32);
}

template <ULONG B>
void ConvertWireFrames(const UCHAR* wire, PUCHAR frames, ULONG count) {
    constexpr ULONG wireFrame = 2 * B;
    for (ULONG i = 0; i < count; ++i) {
        ULONGLONG w = 0;
        if (B == 3 && i + 1 == count)
            std::memcpy(&w, wire + wireFrame * i, wireFrame);
        else
            std::memcpy(&w, wire + wireFrame * i, B == 3 ? sizeof(w) : wireFrame);
        const ULONGLONG frame = RingFrame<B>(w);
        std::memcpy(frames + static_cast<SIZE_T>(INPUT_FRAME_BYTES) * i, &frame, sizeof(frame));
    }
}

void ConvertInto(const StreamEngine* engine, const UCHAR* wire, PUCHAR frames, ULONG count) {
    if (engine->captureBytesPerSample == 3)
        ConvertWireFrames<3>(wire, frames, count);
    else
        ConvertWireFrames<2>(wire, frames, count);
}

// Physical channel c of one period: its samples across the period's two ring regions.
struct Period {
    SampleRun channel[2][2]; // [physical channel][region]
    ULONG frames;            // bufferSize
};

// Fills `m` samples of a capture client buffer from the period: the physical channel, or the loop-back
// ring of [kind][ch] when its routing entry takes it (plus the physical input its marker names).
void DeliverChannel(StreamEngine* engine, const Period& period, ULONG kind, ULONG ch,
                    const ClientBuffer& client) {
    const ULONG m = period.frames < client.capacity ? period.frames : client.capacity;
    const SampleRun dst[1] = {{client.address, client.stride, m}};
    const RoutingEntry& route = engine->config.routing[RoutingIndex(kind, ch)];

    if (LoadRelaxed(route.takeLoopback) != 0) {
        // The physical input the marker names (or silence), with the loop-back samples added onto it.
        const LONG marker = LoadRelaxed(route.inputMarker);
        if ((marker == 0 || marker == 1) && static_cast<ULONG>(marker) != ch)
            MoveSamples<false>(dst, 1, period.channel[marker], 2, m);
        else
            ZeroSamples(client.address, client.stride, m);
        // A flush the writer side asked for is done by this read.
        WdmAudioRingBuffer* ring = engine->loopbackRings[kind][ch];
        if (ring != nullptr) {
            PUCHAR first = nullptr, second = nullptr;
            LONG firstCount = 0, secondCount = 0;
            const LONG taken =
                GetRingReadRegions(ring, static_cast<LONG>(m), &first, &firstCount, &second, &secondCount);
            const SampleRun src[2] = {{reinterpret_cast<LONG*>(first), 1, static_cast<ULONG>(firstCount)},
                                      {reinterpret_cast<LONG*>(second), 1, static_cast<ULONG>(secondCount)}};
            MoveSamples<true>(dst, 1, src, 2, static_cast<ULONG>(taken));
            for (const SampleRun& run : src) {
                if (run.count != 0)
                    ZeroSamples(run.address, 1, run.count);
            }
            AdvanceReadIndex(ring, taken);
        }
    } else {
        MoveSamples<false>(dst, 1, period.channel[ch], 2, m);
    }
}

// The Windows capture buffer into wdmdriver's capture ring: ring channels x bufferSize samples from the
// buffer's start, within the room the buffer was registered with; what does not fit is dropped.
void WriteCaptureRing(StreamEngine* engine, ULONG frames) {
    WdmAudioRingBuffer* ring = engine->clientRings[MME][DIRECTION_CAPTURE][0];
    const ClientBuffer& client = engine->clientBuffers[MME][DIRECTION_CAPTURE][0][0];
    if (ring == nullptr || client.address == nullptr)
        return;
    const LONG ringChannels = LoadRelaxed(ring->channels);
    if (ringChannels <= 0)
        return;
    ULONGLONG samples = static_cast<ULONGLONG>(ringChannels) * frames;
    const ULONGLONG room = static_cast<ULONGLONG>(client.capacity) * client.stride;
    samples = samples < room ? samples : room;
    WriteRingBuffer(ring, client.address, static_cast<LONG>(samples));
}

} // namespace

NTSTATUS UnpackInputPackets(StreamEngine* engine, IsoTransfer* transfer) {
    if (transfer == nullptr || transfer->urb == nullptr || transfer->buffer == nullptr)
        return STATUS_INVALID_PARAMETER;

    // Compact the packets' payloads to the start of the buffer, each within the buffer.
    URB_ISOCH_TRANSFER& iso = transfer->urb->UrbIsochronousTransfer;
    ULONG total = 0;
    if (iso.NumberOfPackets == engine->inPacketsPerUrb) {
        for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
            const ULONG offset = iso.IsoPacket[i].Offset;
            ULONG length = iso.IsoPacket[i].Length;
            if (offset >= transfer->length)
                continue;
            length = length < transfer->length - offset ? length : transfer->length - offset;
            if (offset != total)
                RtlMoveMemory(transfer->buffer + total, transfer->buffer + offset, length);
            total += length;
        }
    }

    const ULONG frames = engine->captureBytesPerSample != 0 ? total / (2 * engine->captureBytesPerSample) : 0;
    if (frames == 0)
        return STATUS_SUCCESS;

    WdmAudioRingBuffer* ring = &engine->inputRing;
    const LONG n = static_cast<LONG>(frames * INPUT_FRAME_BYTES);
    StoreRelaxed(ring->writerBusy, 1);
    PUCHAR first = nullptr, second = nullptr;
    LONG firstCount = 0, secondCount = 0;
    LONG granted = GetRingWriteRegions(ring, n, &first, &firstCount, &second, &secondCount);
    if (granted == 0) {
        ResetRingBuffer(ring); // full: all undelivered input is dropped
        granted = GetRingWriteRegions(ring, n, &first, &firstCount, &second, &secondCount);
    }
    const ULONG frames1 = static_cast<ULONG>(firstCount) / INPUT_FRAME_BYTES;
    const ULONG frames2 = static_cast<ULONG>(secondCount) / INPUT_FRAME_BYTES;
    const ULONG wireFrame = 2 * engine->captureBytesPerSample;
    ConvertInto(engine, transfer->buffer, first, frames1);
    ConvertInto(engine, transfer->buffer + frames1 * wireFrame, second, frames2);
    AdvanceWriteIndex(ring, granted);
    StoreRelaxed(ring->writerBusy, 0);
    return STATUS_SUCCESS;
}

ULONG DispatchInput(StreamEngine* engine) {
    WdmAudioRingBuffer* ring = &engine->inputRing;
    DeviceStatusBlock* status = engine->status;
    const ULONG frames = engine->bufferSize;
    const LONG periodBytes = static_cast<LONG>(frames * INPUT_FRAME_BYTES);
    ULONG delivered = 0;

    while (periodBytes > 0 && ring->buffer != nullptr && GetRingFillCount(ring) >= periodBytes) {
        PUCHAR first = nullptr, second = nullptr;
        LONG firstCount = 0, secondCount = 0;
        const LONG granted =
            GetRingReadRegions(ring, periodBytes, &first, &firstCount, &second, &secondCount);
        Period period = {};
        period.frames = frames;
        for (ULONG c = 0; c < 2; ++c) {
            period.channel[c][0] = {reinterpret_cast<LONG*>(first + c * sizeof(LONG)), 2,
                                    static_cast<ULONG>(firstCount) / INPUT_FRAME_BYTES};
            period.channel[c][1] = {second ? reinterpret_cast<LONG*>(second + c * sizeof(LONG)) : nullptr, 2,
                                    static_cast<ULONG>(secondCount) / INPUT_FRAME_BYTES};
        }

        // Both channels' peaks in one pass over the period's frames.
        LONG largest[CHANNELS_PER_KIND] = {};
        if (status != nullptr && StreamsRunning(engine)) {
            for (ULONG r = 0; r < 2; ++r)
                LargestMagnitudesOfFrames(period.channel[0][r].address, period.channel[0][r].count,
                                          &largest[0], &largest[1]);
        }
        const ULONG asioMask = LoadAcquire(engine->channelMask[ASIO][DIRECTION_CAPTURE]);
        const ULONG mmeMask = LoadAcquire(engine->channelMask[MME][DIRECTION_CAPTURE]);
        for (ULONG ch = 0; ch < CHANNELS_PER_KIND; ++ch) {
            if (status != nullptr)
                SetStatusPeak(status, PEAK_CAPTURE_LEFT + ch, static_cast<UCHAR>(largest[ch] >> 24));

            const ClientBuffer& asio =
                engine->clientBuffers[ASIO][DIRECTION_CAPTURE][ch][engine->inputHalf & 1];
            if (((asioMask >> ch) & 1u) != 0 && asio.address != nullptr) {
                DeliverChannel(engine, period, ASIO, ch, asio);
                engine->sourcePhase[ASIO][DIRECTION_CAPTURE][ch] = (engine->inputHalf & 1) ^ 1;
            }
            const ClientBuffer& wdm = engine->clientBuffers[MME][DIRECTION_CAPTURE][ch][0];
            if (((mmeMask >> ch) & 1u) != 0 && wdm.address != nullptr) {
                DeliverChannel(engine, period, MME, ch, wdm);
                engine->sourcePhase[MME][DIRECTION_CAPTURE][ch] = 0;
            }
        }
        if ((mmeMask & 1) != 0)
            WriteCaptureRing(engine, frames);

        engine->inputPeriods = (engine->inputPeriods + 1) & ASIO_PERIOD_COUNT_MASK;
        if (status != nullptr) {
            SetStatusWord(status->asioHalf, engine->asioHalf);
            // Release: a client that reads the word finds the period's samples in place.
            StoreRelease(status->asioPeriod, AsioPeriodWord(engine->inputPeriods, engine->inputHalf));
        }
        engine->inputHalf = (engine->inputHalf & 1) ^ 1;
        NotifyCaptureClients(engine->deviceCore);
        engine->asioHalf = (engine->asioHalf & 1) ^ 1;
        SignalAsioPeriodEvent(engine->deviceCore);
        AdvanceReadIndex(ring, granted);
        ++delivered;
    }
    return delivered;
}

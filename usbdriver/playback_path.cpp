// Playback path.
//
// Model: the device has one playback stream, so every source meets in one mix. Each OUT completion
// (outputLock held) mixes samplesPerOutUrb frames (one more at the 44.1 kHz extra frame): for the kinds
// MME, MMEDOLBY and ASIO in this order, each taken channel's source is copied (first source) or added
// with saturation (later sources) into the interleaved mix buffer; a routed channel is also laid into
// its loop-back ring, from which the capture path feeds it back to a capture client; exclusive routing
// leaves the channel out of the direct output. Then the mix is packed into the transfer and cleared.
// Sources: wdmdriver's render rings (read here, written by wdmdriver) and the engine's ASIO output
// ring, written by AsioWriteOutput under the same lock. A source ring is consumed only after the mix
// took a whole transfer from it; a loop-back ring's write index moves only for what was written.
#include "usbdriver/playback_path.h"

#include "common/device_config.h"
#include "common/stream_kind.h"
#include "common/wdm_ring_buffer.h"
#include "usbdriver/kernel_link.h"
#include "usbdriver/sample_math.h"
#include "usbdriver/shared_fields.h"
#include "usbdriver/stream_engine.h"

namespace {

void SilentSource(const StreamEngine* engine, SampleBuffer* region1, ULONG* count1, SampleBuffer* region2,
                  ULONG* count2, ULONG frames) {
    *region1 = {engine->silence, 1};
    *count1 = engine->silence != nullptr ? frames : 0;
    *region2 = {nullptr, 1};
    *count2 = 0;
}

// Channel q of an interleaved ring of c channels, for n frames the ring is known to hold: the first
// region starts at the channel's sample of the first frame; where the ring wraps inside a frame, that
// frame's sample belongs to the region that holds it.
// False (nothing described) when the ring grants less, as after a flush its writer asked for.
bool InterleavedSource(WdmAudioRingBuffer* ring, LONG c, ULONG q, ULONG n, SampleBuffer* region1,
                       ULONG* count1, SampleBuffer* region2, ULONG* count2) {
    PUCHAR first = nullptr, second = nullptr;
    LONG firstCount = 0, secondCount = 0;
    if (GetRingReadRegionsAt(ring, c * static_cast<LONG>(n), &first, &firstCount, &second, &secondCount,
                             static_cast<LONG>(q * sizeof(LONG))) < c * static_cast<LONG>(n))
        return false;
    const ULONG cu = static_cast<ULONG>(c);
    ULONG frames1 = static_cast<ULONG>(firstCount) / cu;
    const ULONG split = static_cast<ULONG>(firstCount) % cu; // samples of a split frame in the first region
    auto* base2 = reinterpret_cast<LONG*>(second);
    LONG* start2 = nullptr;
    if (split == 0) {
        start2 = base2 ? base2 + q : nullptr;
    } else if (q < split) {
        frames1 += 1;
        start2 = base2 + (cu - split) + q;
    } else {
        start2 = base2 + (q - split);
    }
    *region1 = {reinterpret_cast<LONG*>(first), cu};
    *count1 = frames1;
    *region2 = {start2, cu};
    *count2 = n - frames1;
    return true;
}

template <ULONG B>
void PackFrames(const SampleBuffer& left, const SampleBuffer& right, PUCHAR out, ULONG frames) {
    const LONG* l = left.address;
    const LONG* r = right.address;
    for (ULONG i = 0; i < frames; ++i, out += 2 * B) {
        const ULONG a = static_cast<ULONG>(l[static_cast<SIZE_T>(i) * left.stride]);
        const ULONG b = static_cast<ULONG>(r[static_cast<SIZE_T>(i) * right.stride]);
        for (ULONG k = 0; k < B; ++k) {
            out[k] = static_cast<UCHAR>(a >> (8 * (4 - B + k)));
            out[B + k] = static_cast<UCHAR>(b >> (8 * (4 - B + k)));
        }
    }
}

bool ValidTarget(LONG kind, LONG channel) {
    return kind >= 0 && kind < static_cast<LONG>(STREAM_KIND_COUNT) && channel >= 0 &&
           channel < static_cast<LONG>(CHANNELS_PER_KIND);
}

} // namespace

void MixStep(StreamEngine* engine, ULONG frames) {
    if (LoadRelaxed(engine->mixPending) == 1)
        MixOutput(engine, engine->mixHalf, frames);
    StoreRelease(engine->mixPending, 1u);
}

ULONG FetchPlaybackSource(StreamEngine* engine, ULONG channel, SampleBuffer* region1, ULONG* count1,
                          SampleBuffer* region2, ULONG* count2, ULONG kind, ULONG frames) {
    if (kind == MME || kind == MMEDOLBY) {
        WdmAudioRingBuffer* ring = engine->clientRings[kind][DIRECTION_PLAYBACK][channel];
        const LONG c = ring != nullptr ? LoadRelaxed(ring->channels) : 0;
        if (c <= 0 || ring->elementSize != static_cast<LONG>(sizeof(LONG)) || ring->buffer == nullptr ||
            GetRingFillCount(ring) < c * static_cast<LONG>(frames) ||
            !InterleavedSource(ring, c, channel % static_cast<ULONG>(c), frames, region1, count1, region2,
                               count2))
            SilentSource(engine, region1, count1, region2, count2, frames);
    } else if (kind == ASIO) {
        WdmAudioRingBuffer* ring = &engine->asioOutRing;
        if (engine->preRollCount <= engine->preRollPeriods || ring->buffer == nullptr ||
            GetRingFillCount(ring) < 2 * static_cast<LONG>(frames)) {
            SilentSource(engine, region1, count1, region2, count2, frames);
        } else if (InterleavedSource(ring, 2, channel, frames, region1, count1, region2, count2)) {
            ring->consumedFlag = 1;
        } else {
            SilentSource(engine, region1, count1, region2, count2, frames);
        }
    } else {
        *region1 = {nullptr, 1};
        *region2 = {nullptr, 1};
        *count1 = 0;
        *count2 = 0;
    }
    return *count1 + *count2;
}

void MixOutput(StreamEngine* engine, ULONG half, ULONG frames) {
    const ULONG n = frames < MAX_MIX_FRAMES ? frames : MAX_MIX_FRAMES;
    const bool running = StreamsRunning(engine);
    const LONG mixAll = LoadRelaxed(engine->config.mixAllFlag);
    std::memset(engine->loopWriters, 0, sizeof(engine->loopWriters));
    std::memset(engine->channelSources, 0, sizeof(engine->channelSources));
    std::memset(engine->loopWritten, 0, sizeof(engine->loopWritten));
    // The playback peak of a channel is that of the mix as the last kind that took it left it; it is
    // measured once, after all kinds (-1: no kind took the channel, 0: the peak reads 0).
    LONG peakSamples[CHANNELS_PER_KIND] = {-1, -1};

    constexpr ULONG kinds[] = {MME, MMEDOLBY, ASIO};
    for (ULONG k : kinds) {
        const ULONG mask = LoadAcquire(engine->channelMask[k][DIRECTION_PLAYBACK]);
        if (mask == 0)
            continue;
        const RoutingEntry* routing = &engine->config.routing[RoutingIndex(k, 0)];
        const LONG exclusive = LoadRelaxed(routing[0].exclusive);

        for (ULONG ch = 0; ch < CHANNELS_PER_KIND; ++ch) {
            const LONG route = LoadRelaxed(routing[ch].route);
            if (((mask >> ch) & 1u) == 0 && route == 0 && mixAll == 0)
                continue;
            engine->channelSources[ch] += 1;
            FetchPlaybackSource(engine, ch, &engine->sourceRegion[0], &engine->sourceFrames[0],
                                &engine->sourceRegion[1], &engine->sourceFrames[1], k, n);
            const SampleRun source[2] = {
                {engine->sourceRegion[0].address, engine->sourceRegion[0].stride, engine->sourceFrames[0]},
                {engine->sourceRegion[1].address, engine->sourceRegion[1].stride, engine->sourceFrames[1]}};
            const SampleBuffer& d = engine->mixBuffers[half & 1][DIRECTION_PLAYBACK][ch];
            const SampleRun dest[1] = {{d.address, d.stride, n}};

            if (route != 0 && exclusive != 0) {
                if (d.address != nullptr)
                    ZeroSamples(d.address, d.stride, n);
                peakSamples[ch] = 0;
            } else if (d.address != nullptr) {
                if (engine->channelSources[ch] > 1)
                    MoveSamples<true>(dest, 1, source, 2, n);
                else
                    MoveSamples<false>(dest, 1, source, 2, n);
                peakSamples[ch] = running ? static_cast<LONG>(engine->sourceFrames[0]) : 0;
            }
            ULONG& phase = engine->sourcePhase[k][DIRECTION_PLAYBACK][ch];
            phase = k == ASIO ? 1 - (phase & 1) : 0;

            // Loop-back: a ring without room for the whole transfer is not written (its reader is
            // asked to flush it) and its write index does not move.
            if (route == 0)
                continue;
            const LONG tk = LoadRelaxed(routing[ch].targetKind);
            const LONG tc = LoadRelaxed(routing[ch].targetChannel);
            if (!ValidTarget(tk, tc) || engine->loopbackRings[tk][tc] == nullptr)
                continue;
            WdmAudioRingBuffer* ring = engine->loopbackRings[tk][tc];
            PUCHAR first = nullptr, second = nullptr;
            LONG firstCount = 0, secondCount = 0;
            const LONG granted =
                GetRingWriteRegions(ring, static_cast<LONG>(n), &first, &firstCount, &second, &secondCount);
            if (granted < static_cast<LONG>(n)) {
                RequestLoopbackFlush(engine, static_cast<ULONG>(tk), static_cast<ULONG>(tc));
                continue;
            }
            const SampleRun target[2] = {
                {reinterpret_cast<LONG*>(first), 1, static_cast<ULONG>(firstCount)},
                {reinterpret_cast<LONG*>(second), 1, static_cast<ULONG>(secondCount)}};
            engine->loopWriters[tk][tc] += 1;
            if (engine->loopWriters[tk][tc] > 1)
                MoveSamples<true>(target, 2, source, 2, n);
            else
                MoveSamples<false>(target, 2, source, 2, n);
            engine->loopWritten[tk][tc] = 1;
        }

        // Consume what this kind took: a stereo render ring moves with its last channel.
        for (ULONG ch = 0; ch < CHANNELS_PER_KIND; ++ch) {
            WdmAudioRingBuffer* ring = engine->clientRings[k][DIRECTION_PLAYBACK][ch];
            if (((mask >> ch) & 1u) == 0 || ring == nullptr)
                continue;
            const LONG c = LoadRelaxed(ring->channels);
            if (c <= 0 || static_cast<LONG>(ch) % c + 1 != c)
                continue;
            if (GetRingFillCount(ring) >= c * static_cast<LONG>(n))
                AdvanceReadIndex(ring, c * static_cast<LONG>(n));
            ring->consumedFlag = 0;
        }
        if (k == ASIO && engine->asioOutRing.consumedFlag != 0) {
            const LONG fill = GetRingFillCount(&engine->asioOutRing);
            const LONG take = 2 * static_cast<LONG>(n);
            AdvanceReadIndex(&engine->asioOutRing, fill < take ? fill : take);
            engine->asioOutRing.consumedFlag = 0;
        }
    }

    for (ULONG ch = 0; ch < CHANNELS_PER_KIND; ++ch) {
        if (peakSamples[ch] > 0)
            PeakOfBuffer(engine, engine->mixBuffers[half & 1][DIRECTION_PLAYBACK][ch],
                         static_cast<ULONG>(peakSamples[ch]), DIRECTION_PLAYBACK, ch);
        else if (peakSamples[ch] == 0 && engine->status != nullptr)
            SetStatusPeak(engine->status, PEAK_PLAYBACK_LEFT + ch, 0);
    }

    for (ULONG tk = 0; tk < STREAM_KIND_COUNT; ++tk) {
        for (ULONG tc = 0; tc < CHANNELS_PER_KIND; ++tc) {
            if (engine->loopWritten[tk][tc] == 0)
                continue;
            engine->loopWritten[tk][tc] = 0;
            AdvanceWriteIndex(engine->loopbackRings[tk][tc], static_cast<LONG>(n));
            engine->loopbackFed[tk][tc] = 1;
        }
    }
}

void PeakOfBuffer(StreamEngine* engine, const SampleBuffer& buffer, ULONG samples, ULONG direction,
                  ULONG channel) {
    if (engine->status == nullptr || direction > 1 || channel > 1)
        return;
    const UCHAR peak = buffer.address != nullptr ? PeakOfSamples(buffer.address, buffer.stride, samples) : 0;
    SetStatusPeak(engine->status,
                  (direction == DIRECTION_PLAYBACK ? PEAK_PLAYBACK_LEFT : PEAK_CAPTURE_LEFT) + channel, peak);
}

void PackOutputPackets(StreamEngine* engine, IsoTransfer* transfer, ULONG frames) {
    if (transfer == nullptr || transfer->buffer == nullptr)
        return;
    const SampleBuffer& left = engine->mixBuffers[engine->mixHalf & 1][DIRECTION_PLAYBACK][0];
    const SampleBuffer& right = engine->mixBuffers[engine->mixHalf & 1][DIRECTION_PLAYBACK][1];
    if (left.address == nullptr || right.address == nullptr)
        return;
    const ULONG b = engine->playbackBytesPerSample;
    // The mix holds at most MAX_MIX_FRAMES frames; packed they fit a transfer buffer at either width.
    static_assert(MAX_MIX_FRAMES * 2 * 3 <= TRANSFER_BUFFER_BYTES);
    const ULONG n = frames < MAX_MIX_FRAMES ? frames : MAX_MIX_FRAMES;
    if (b == 3) {
        PackFrames<3>(left, right, transfer->buffer, n);
    } else if (b == 2) {
        PackFrames<2>(left, right, transfer->buffer, n);
    }
}

void ClearPlaybackMix(StreamEngine* engine) {
    LONG* base = engine->mixBuffers[engine->mixHalf & 1][DIRECTION_PLAYBACK][0].address;
    if (base != nullptr)
        RtlZeroMemory(base, MIX_BUFFER_BYTES);
}

void RenderOutputTransfer(StreamEngine* engine, IsoTransfer* transfer, ULONG frames) {
    MixStep(engine, frames);
    PackOutputPackets(engine, transfer, frames);
    ClearPlaybackMix(engine);
}

void NotifyRenderDone(StreamEngine* engine) {
    NotifyRenderClients(engine->deviceCore);
}

NTSTATUS AsioWriteOutput(StreamEngine* engine, ULONG half, ULONG enable) {
    if (half > 1)
        return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&engine->outputLock, &irql);
    const ULONG period = engine->bufferSize;
    const ULONG n = 2 * period;
    const ULONG mask = LoadAcquire(engine->channelMask[ASIO][DIRECTION_PLAYBACK]);
    WdmAudioRingBuffer* ring = &engine->asioOutRing;
    if (mask != 0) {
        if (engine->preRollCount <= engine->preRollPeriods)
            engine->preRollCount += 1;
        const bool mixAll = LoadRelaxed(engine->config.mixAllFlag) != 0;
        bool selected[CHANNELS_PER_KIND];
        bool any = false;
        for (ULONG ch = 0; ch < CHANNELS_PER_KIND; ++ch) {
            selected[ch] = enable != 0 && (((mask >> ch) & 1u) != 0 || mixAll);
            any = any || selected[ch];
        }
        if (any && ring->buffer != nullptr && engine->silence != nullptr && period <= MAX_BUFFER_SIZE) {
            StoreRelaxed(ring->writerBusy, 1);
            // Room is tested once for the whole period: without it all queued output is dropped and
            // both channels of this period go into the empty ring.
            if (GetRingFreeCount(ring) < static_cast<LONG>(n))
                ResetRingBuffer(ring);
            PUCHAR first = nullptr, second = nullptr;
            LONG firstCount = 0, secondCount = 0;
            const LONG granted =
                GetRingWriteRegions(ring, static_cast<LONG>(n), &first, &firstCount, &second, &secondCount);
            for (ULONG ch = 0; ch < CHANNELS_PER_KIND; ++ch) {
                auto* p1 = reinterpret_cast<LONG*>(first);
                auto* p2 = reinterpret_cast<LONG*>(second);
                const SampleRun dest[2] = {{p1 ? p1 + ch : nullptr, 2, static_cast<ULONG>(firstCount) / 2},
                                           {p2 ? p2 + ch : nullptr, 2, static_cast<ULONG>(secondCount) / 2}};
                // A channel that is not written this period carries silence, never stale ring content.
                const ClientBuffer& client = engine->clientBuffers[ASIO][DIRECTION_PLAYBACK][ch][half];
                ULONG m = 0;
                if (selected[ch] && client.address != nullptr)
                    m = period < client.capacity ? period : client.capacity;
                const SampleRun source[2] = {{client.address, client.stride, m},
                                             {engine->silence, 1, period - m}};
                MoveSamples<false>(dest, 2, source, 2, period);
                if (selected[ch])
                    engine->sourcePhase[ASIO][DIRECTION_PLAYBACK][ch] = half;
            }
            AdvanceWriteIndex(ring, granted);
            StoreRelaxed(ring->writerBusy, 0);
        }
    }
    KeReleaseSpinLock(&engine->outputLock, irql);
    return STATUS_SUCCESS;
}

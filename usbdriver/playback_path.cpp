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

// Packs `frames` frames of the interleaved mix, the B most significant bytes of each sample, a frame
// at a time in whole words (the machine is little-endian, as the wire): at 24 bits the frame's six
// bytes go out in one 8-byte store that the next frame overwrites, except the last frame's, which
// stores its six.
template <ULONG B>
void PackInterleavedFrames(const LONG* mix, PUCHAR out, ULONG frames) {
    if (frames == 0)
        return;
    if constexpr (B == 3) {
        auto word = [mix](ULONG i) {
            return static_cast<ULONGLONG>(static_cast<ULONG>(mix[2 * i]) >> 8) |
                   (static_cast<ULONGLONG>(static_cast<ULONG>(mix[2 * i + 1]) >> 8) << 24);
        };
        for (ULONG i = 0; i + 1 < frames; ++i) {
            const ULONGLONG w = word(i);
            std::memcpy(out + 6 * i, &w, sizeof(w));
        }
        const ULONGLONG last = word(frames - 1);
        std::memcpy(out + 6 * (frames - 1), &last, 6);
    } else {
        for (ULONG i = 0; i < frames; ++i) {
            const ULONG w =
                (static_cast<ULONG>(mix[2 * i]) >> 16) | (static_cast<ULONG>(mix[2 * i + 1]) & 0xFFFF0000u);
            std::memcpy(out + 4 * i, &w, sizeof(w));
        }
    }
}

// Left and right of the interleaved mix (stride 2, right after left).
bool Interleaved(const SampleBuffer& left, const SampleBuffer& right) {
    return left.address != nullptr && left.stride == 2 && right.stride == 2 &&
           right.address == left.address + 1;
}

// Both channels' sources of a kind as runs of whole frames of one stereo ring (channel 1 right after
// channel 0 in each region, no frame split by the wrap), which the mix can move as one run per region.
bool SourcePair(const SampleRun (&source)[CHANNELS_PER_KIND][2], SampleRun (&pair)[2]) {
    for (ULONG r = 0; r < 2; ++r) {
        const SampleRun& a = source[0][r];
        const SampleRun& b = source[1][r];
        if (a.count != b.count ||
            (a.count != 0 && (a.stride != 2 || b.stride != 2 || b.address != a.address + 1)))
            return false;
        pair[r] = {a.address, 1, 2 * a.count};
    }
    return true;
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
    const SampleBuffer* mix = engine->mixBuffers[half & 1][DIRECTION_PLAYBACK];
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

        // The channels this kind takes and their sources.
        bool taken[CHANNELS_PER_KIND] = {};
        LONG route[CHANNELS_PER_KIND] = {};
        SampleRun source[CHANNELS_PER_KIND][2] = {};
        for (ULONG ch = 0; ch < CHANNELS_PER_KIND; ++ch) {
            route[ch] = LoadRelaxed(routing[ch].route);
            if (((mask >> ch) & 1u) == 0 && route[ch] == 0 && mixAll == 0)
                continue;
            taken[ch] = true;
            engine->channelSources[ch] += 1;
            SampleBuffer region[2];
            ULONG count[2];
            FetchPlaybackSource(engine, ch, &region[0], &count[0], &region[1], &count[1], k, n);
            for (ULONG r = 0; r < 2; ++r)
                source[ch][r] = {region[r].address, region[r].stride, count[r]};
        }

        // Into the mix: copied by the first kind that takes a channel, added by later ones. Both
        // channels from one stereo ring with the same treatment move together, a run per region.
        const bool adds[CHANNELS_PER_KIND] = {engine->channelSources[0] > 1, engine->channelSources[1] > 1};
        SampleRun pair[2];
        const bool together = taken[0] && taken[1] && adds[0] == adds[1] &&
                              (exclusive == 0 || (route[0] == 0 && route[1] == 0)) &&
                              Interleaved(mix[0], mix[1]) && SourcePair(source, pair);
        if (together) {
            const SampleRun dest[1] = {{mix[0].address, 1, 2 * n}};
            if (adds[0])
                MoveSamples<true>(dest, 1, pair, 2, 2 * n);
            else
                MoveSamples<false>(dest, 1, pair, 2, 2 * n);
        }
        for (ULONG ch = 0; ch < CHANNELS_PER_KIND; ++ch) {
            if (!taken[ch])
                continue;
            const SampleBuffer& d = mix[ch];
            if (route[ch] != 0 && exclusive != 0) {
                if (d.address != nullptr)
                    ZeroSamples(d.address, d.stride, n);
                peakSamples[ch] = 0;
            } else if (d.address != nullptr) {
                const SampleRun dest[1] = {{d.address, d.stride, n}};
                if (!together && adds[ch])
                    MoveSamples<true>(dest, 1, source[ch], 2, n);
                else if (!together)
                    MoveSamples<false>(dest, 1, source[ch], 2, n);
                peakSamples[ch] = running ? static_cast<LONG>(source[ch][0].count) : 0;
            }
            ULONG& phase = engine->sourcePhase[k][DIRECTION_PLAYBACK][ch];
            phase = k == ASIO ? 1 - (phase & 1) : 0;
        }

        // Loop-back: a ring without room for the whole transfer is not written (its reader is asked
        // to flush it) and its write index does not move.
        for (ULONG ch = 0; ch < CHANNELS_PER_KIND; ++ch) {
            if (!taken[ch] || route[ch] == 0)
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
                MoveSamples<true>(target, 2, source[ch], 2, n);
            else
                MoveSamples<false>(target, 2, source[ch], 2, n);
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

    // Both channels' peaks in one pass over the interleaved mix when they measure the same frames.
    if (peakSamples[0] > 0 && peakSamples[0] == peakSamples[1] && Interleaved(mix[0], mix[1]) &&
        engine->status != nullptr) {
        LONG left = 0, right = 0;
        LargestMagnitudesOfFrames(mix[0].address, static_cast<ULONG>(peakSamples[0]), &left, &right);
        SetStatusPeak(engine->status, PEAK_PLAYBACK_LEFT, static_cast<UCHAR>(left >> 24));
        SetStatusPeak(engine->status, PEAK_PLAYBACK_LEFT + 1, static_cast<UCHAR>(right >> 24));
    } else {
        for (ULONG ch = 0; ch < CHANNELS_PER_KIND; ++ch) {
            if (peakSamples[ch] > 0)
                PeakOfBuffer(engine, mix[ch], static_cast<ULONG>(peakSamples[ch]), DIRECTION_PLAYBACK, ch);
            else if (peakSamples[ch] == 0 && engine->status != nullptr)
                SetStatusPeak(engine->status, PEAK_PLAYBACK_LEFT + ch, 0);
        }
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
    if (!Interleaved(left, right)) // the mix is interleaved stereo
        return;
    const ULONG b = engine->playbackBytesPerSample;
    // The mix holds at most MAX_MIX_FRAMES frames; packed they fit a transfer buffer at either width.
    static_assert(MAX_MIX_FRAMES * 2 * 3 <= TRANSFER_BUFFER_BYTES);
    const ULONG n = frames < MAX_MIX_FRAMES ? frames : MAX_MIX_FRAMES;
    if (b == 3)
        PackInterleavedFrames<3>(left.address, transfer->buffer, n);
    else if (b == 2)
        PackInterleavedFrames<2>(left.address, transfer->buffer, n);
}

void ClearPlaybackMix(StreamEngine* engine, ULONG frames) {
    LONG* base = engine->mixBuffers[engine->mixHalf & 1][DIRECTION_PLAYBACK][0].address;
    const ULONG n = frames < MAX_MIX_FRAMES ? frames : MAX_MIX_FRAMES;
    if (base != nullptr)
        RtlZeroMemory(base, static_cast<SIZE_T>(n) * 2 * sizeof(LONG));
}

void RenderOutputTransfer(StreamEngine* engine, IsoTransfer* transfer, ULONG frames) {
    MixStep(engine, frames);
    PackOutputPackets(engine, transfer, frames);
    ClearPlaybackMix(engine, frames);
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
            const ClientBuffer& left = engine->clientBuffers[ASIO][DIRECTION_PLAYBACK][0][half];
            const ClientBuffer& right = engine->clientBuffers[ASIO][DIRECTION_PLAYBACK][1][half];
            // Both channels whole: interleaved in one pass, a region at a time (the regions hold whole
            // frames). Otherwise channel by channel, silence where a channel is not written.
            const bool together = selected[0] && selected[1] && left.address != nullptr &&
                                  right.address != nullptr && left.capacity >= period &&
                                  right.capacity >= period && granted == static_cast<LONG>(n) &&
                                  firstCount % 2 == 0;
            if (together) {
                const ULONG frames1 = static_cast<ULONG>(firstCount) / 2;
                InterleaveFrames(reinterpret_cast<LONG*>(first), left.address, left.stride, right.address,
                                 right.stride, frames1);
                if (secondCount != 0)
                    InterleaveFrames(reinterpret_cast<LONG*>(second),
                                     left.address + static_cast<SIZE_T>(frames1) * left.stride, left.stride,
                                     right.address + static_cast<SIZE_T>(frames1) * right.stride,
                                     right.stride, period - frames1);
                for (ULONG ch = 0; ch < CHANNELS_PER_KIND; ++ch)
                    engine->sourcePhase[ASIO][DIRECTION_PLAYBACK][ch] = half;
            }
            for (ULONG ch = 0; ch < CHANNELS_PER_KIND && !together; ++ch) {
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

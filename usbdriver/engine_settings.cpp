// Channel activation and the engine's settings.
//
// Model: the request handlers (the panel, the ASIO host's threads) and wdmdriver's link commands drive
// these operations at passive level, several at a time; the engine's control lock makes each of them one
// step. They stop the streams before they change buffers or geometry; while the streams run they only
// change mask bits, table entries and ring state, each under the lock of the side whose completion
// reads it (capture: inputLock, playback: outputLock; never both at once).
#include "usbdriver/engine_settings.h"

#include "platform/kernel/ke.h"
#include "usbdriver/device_config.h"
#include "usbdriver/iso_cycle.h"
#include "usbdriver/shared_fields.h"
#include "usbdriver/stream_engine.h"
#include "usbdriver/usb_control.h"

namespace {

inline constexpr ULONG DEFAULT_PERIOD_FRAMES = 256; // answered without a status block
inline constexpr ULONG WATCHDOG_LIMIT = 10;         // clientWatchdog below this: the ASIO client is alive
inline constexpr ULONG CAPTURE_BITS_96K = 16;       // capture width at 96 kHz; 24 at the other rates
inline constexpr ULONG CAPTURE_BITS = 24;
inline constexpr ULONG RATE_96K = 96000;

bool ValidChannel(ULONG kind, ULONG direction, ULONG channel) {
    return kind < STREAM_KIND_COUNT && direction < DIRECTION_COUNT && channel < CHANNELS_PER_KIND;
}

PKSPIN_LOCK SideLock(StreamEngine* engine, ULONG direction) {
    return direction == DIRECTION_CAPTURE ? &engine->inputLock : &engine->outputLock;
}

bool StreamsActive(const StreamEngine* engine) {
    return LoadAcquire(engine->streaming) != 0 || StreamsRunning(engine);
}

// Empties a ring and zeroes its storage, marked busy meanwhile. The caller holds the lock of the side
// that writes the ring.
void ResetAndZeroRing(WdmAudioRingBuffer* ring) {
    StoreRelaxed(ring->writerBusy, 1);
    ResetRingBuffer(ring);
    ClearRingBuffer(ring);
    StoreRelaxed(ring->writerBusy, 0);
}

void ResetAsioOutRing(StreamEngine* engine) {
    KIRQL irql;
    KeAcquireSpinLock(&engine->outputLock, &irql);
    if (engine->asioOutStorage != nullptr)
        ResetAndZeroRing(&engine->asioOutRing);
    KeReleaseSpinLock(&engine->outputLock, irql);
}

void StopAndIdle(StreamEngine* engine) {
    StopStreaming(engine);
    UsbSelectIdleAlternates(engine);
}

// The playback side starts from silence: the mix buffers, the 44.1 kHz frame counter and the loop-back
// rings (through their reader); with the streams stopped also the OUT transfer buffers. While the OUT
// stream runs its transfer buffers are left alone: the bus may be sending them, and the mix carries
// silence into them from the next completion on.
void SilencePlayback(StreamEngine* engine, bool streamsStopped) {
    if (engine->audioBuffer == nullptr)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&engine->outputLock, &irql);
    if (streamsStopped) {
        for (PUCHAR buffer : engine->transferBuffers[DIRECTION_PLAYBACK])
            if (buffer != nullptr)
                RtlZeroMemory(buffer, TRANSFER_BUFFER_BYTES);
    }
    RtlZeroMemory(engine->audioBuffer + PLAYBACK_MIX_OFFSET, 2 * MIX_BUFFER_BYTES);
    engine->outPacketCounter = 0;
    for (ULONG kind = 0; kind < STREAM_KIND_COUNT; ++kind) {
        for (ULONG channel = 0; channel < CHANNELS_PER_KIND; ++channel) {
            engine->loopbackFed[kind][channel] = 0;
            RequestLoopbackFlush(engine, kind, channel);
        }
    }
    KeReleaseSpinLock(&engine->outputLock, irql);
}

// Stops the streams, idles the interfaces and silences the playback buffers.
void StopSilenced(StreamEngine* engine) {
    StopAndIdle(engine);
    SilencePlayback(engine, true);
}

// Streaming alternates, then the streams; the first failure is answered.
NTSTATUS SelectAndStart(StreamEngine* engine) {
    NTSTATUS status = UsbSelectStreamingAlternates(engine);
    if (NT_SUCCESS(status))
        status = StartStreaming(engine);
    return status;
}

// The per-start counters of both sides := 0; the streams are stopped.
void ResetStreamCounters(StreamEngine* engine) {
    KIRQL irql;
    KeAcquireSpinLock(&engine->outputLock, &irql);
    StoreRelease(engine->mixPending, 0u); // the OUT completion reads it after dropping the lock
    engine->mixHalf = 0;
    engine->outPacketCounter = 0;
    KeReleaseSpinLock(&engine->outputLock, irql);
    KeAcquireSpinLock(&engine->inputLock, &irql);
    engine->asioHalf = 0;
    engine->inputHalf = 0;
    if (engine->status != nullptr)
        SetStatusWord(engine->status->asioHalf, 0u);
    KeReleaseSpinLock(&engine->inputLock, irql);
}

void SetMixPending(StreamEngine* engine, ULONG value) {
    KIRQL irql;
    KeAcquireSpinLock(&engine->outputLock, &irql);
    StoreRelease(engine->mixPending, value); // the OUT completion reads it after dropping the lock
    KeReleaseSpinLock(&engine->outputLock, irql);
}

void SetSourcePhase(StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel, ULONG value) {
    KIRQL irql;
    KeAcquireSpinLock(SideLock(engine, direction), &irql);
    engine->sourcePhase[kind][direction][channel] = value;
    KeReleaseSpinLock(SideLock(engine, direction), irql);
}

// Starts the streams for a newly opened channel; the first failure is answered.
NTSTATUS StartForOpen(StreamEngine* engine) {
    StopSilenced(engine);
    UsbSetSampleRate(engine, engine->sampleRate);
    ResetStreamCounters(engine);
    ComputeStreamGeometry(engine);
    return SelectAndStart(engine);
}

void OpenChannel(StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel) {
    if (kind == ASIO) {
        KIRQL irql;
        KeAcquireSpinLock(&engine->outputLock, &irql);
        engine->preRollCount = 0;
        if (engine->asioOutStorage != nullptr)
            ResetAndZeroRing(&engine->asioOutRing);
        KeReleaseSpinLock(&engine->outputLock, irql);
        SetStatusWord(engine->status->asioHalf, 0u);
    }
    std::atomic_ref<ULONG>(engine->channelMask[kind][direction])
        .fetch_or(1u << channel, std::memory_order_acq_rel);
    if (LoadAcquire(engine->streaming) == 0 && !NT_SUCCESS(StartForOpen(engine))) {
        // The start failed: the channel stays closed (and the streams stopped).
        std::atomic_ref<ULONG>(engine->channelMask[kind][direction])
            .fetch_and(~(1u << channel), std::memory_order_acq_rel);
        StopAndIdle(engine);
    }
    SetSourcePhase(engine, kind, direction, channel, 0);
}

// Asks the reader of loop-back ring [kind][channel] for a flush (when it exists) and forgets what was
// fed into it. outputLock held.
void ForgetLoopback(StreamEngine* engine, ULONG kind, ULONG channel) {
    engine->loopbackFed[kind][channel] = 0;
    RequestLoopbackFlush(engine, kind, channel);
}

void CloseChannel(StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel) {
    std::atomic_ref<ULONG>(engine->channelMask[kind][direction])
        .fetch_and(~(1u << channel), std::memory_order_acq_rel);
    ClearPeaks(engine);

    if (AnyChannelActive(engine) == 0) {
        SilencePlayback(engine, false);
        SetMixPending(engine, 0);
        KIRQL irql;
        KeAcquireSpinLock(&engine->inputLock, &irql);
        engine->inputHalf = 0;
        engine->asioHalf = 0;
        KeReleaseSpinLock(&engine->inputLock, irql);
        ClearClientBuffers(engine, kind, direction, channel);
    } else {
        for (ULONG k = 0; k < STREAM_KIND_COUNT; ++k)
            for (ULONG d = 0; d < DIRECTION_COUNT; ++d)
                for (ULONG c = 0; c < CHANNELS_PER_KIND; ++c)
                    ClearClientBuffers(engine, k, d, c);
    }

    // The loop-back ring of this channel and of its routing target start empty; the capture path (their
    // reader) drops what they hold, and every other ring is emptied the same way.
    KIRQL irql;
    KeAcquireSpinLock(&engine->outputLock, &irql);
    ForgetLoopback(engine, kind, channel);
    const RoutingEntry& entry = engine->config.routing[RoutingIndex(kind, channel)];
    const LONG targetKind = LoadRelaxed(entry.targetKind);
    const LONG targetChannel = LoadRelaxed(entry.targetChannel);
    if (targetKind >= 0 && targetKind < static_cast<LONG>(STREAM_KIND_COUNT) && targetChannel >= 0 &&
        targetChannel < static_cast<LONG>(CHANNELS_PER_KIND))
        ForgetLoopback(engine, static_cast<ULONG>(targetKind), static_cast<ULONG>(targetChannel));
    for (ULONG k = 0; k < STREAM_KIND_COUNT; ++k)
        for (ULONG c = 0; c < CHANNELS_PER_KIND; ++c)
            RequestLoopbackFlush(engine, k, c);
    KeReleaseSpinLock(&engine->outputLock, irql);

    SetSourcePhase(engine, kind, direction, channel, 0);
}

void StoreBufferCount(StreamEngine* engine, ULONG count) {
    engine->bufferCount = count;
    StoreRelaxed(engine->config.bufferCount, count);
    SetStatusWord(engine->status->bufferCount, count);
}

// The one place a rate the device took becomes the engine's: the running rate, the configuration, the
// status block, and the geometry of the rate. The streams are stopped.
void AcceptSampleRate(StreamEngine* engine, ULONG rate) {
    engine->sampleRate = rate;
    StoreRelaxed(engine->config.sampleRate, rate);
    if (engine->status != nullptr)
        SetStatusWord(engine->status->sampleRate, rate);
    ComputeStreamGeometry(engine);
}

// Sends rate to both endpoints; when one does not take it, both are sent the rate in force again and
// the geometry is computed anew for it. The streams are stopped.
NTSTATUS ChangeDeviceRate(StreamEngine* engine, ULONG rate) {
    NTSTATUS status = UsbSetSampleRate(engine, rate);
    if (NT_SUCCESS(status)) {
        AcceptSampleRate(engine, rate);
    } else {
        UsbSetSampleRate(engine, engine->sampleRate);
        ComputeStreamGeometry(engine);
        status = STATUS_DEVICE_DATA_ERROR;
    }
    return status;
}

NTSTATUS RereadSampleRateLocked(StreamEngine* engine) {
    if (AnyChannelActive(engine) != 0 || StreamsActive(engine))
        StopAndIdle(engine);
    ULONG rate = engine->sampleRate;
    UsbGetCurrentRate(engine, &rate); // leaves rate as it was when the device does not answer
    if (!IsSupportedSampleRate(rate))
        rate = engine->sampleRate;
    ChangeDeviceRate(engine, rate);
    return SelectAndStart(engine);
}

} // namespace

// ---- the control lock ----------------------------------------------------------------------------

void AcquireEngineControl(StreamEngine* engine) {
    KeWaitForSingleObject(&engine->controlLock, Executive, KernelMode, FALSE, nullptr);
}

void ReleaseEngineControl(StreamEngine* engine) {
    KeSetEvent(&engine->controlLock, IO_NO_INCREMENT, FALSE);
}

// ---- channels ------------------------------------------------------------------------------------

ULONG SetChannelActiveLocked(StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel, ULONG open) {
    if (engine->status != nullptr && ValidChannel(kind, direction, channel)) {
        if (open != 0)
            OpenChannel(engine, kind, direction, channel);
        else
            CloseChannel(engine, kind, direction, channel);
    }
    return 0;
}

ULONG SetChannelActive(StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel, ULONG open) {
    EngineControlGuard guard(engine);
    return SetChannelActiveLocked(engine, kind, direction, channel, open);
}

void SetClientBuffer(StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel, ULONG half,
                     LONG* address, ULONG stride, ULONG capacity) {
    if (!ValidChannel(kind, direction, channel) || half >= ENGINE_HALVES)
        return;
    ClientBuffer entry{};
    if (address != nullptr)
        entry = ClientBuffer{address, stride != 0 ? stride : 1, capacity};
    KIRQL irql;
    KeAcquireSpinLock(SideLock(engine, direction), &irql);
    engine->clientBuffers[kind][direction][channel][half] = entry;
    KeReleaseSpinLock(SideLock(engine, direction), irql);
}

void WithdrawClientBuffersIn(StreamEngine* engine, const void* start, SIZE_T bytes) {
    const auto first = reinterpret_cast<ULONG_PTR>(start);
    for (ULONG direction = 0; direction < DIRECTION_COUNT; ++direction) {
        KIRQL irql;
        KeAcquireSpinLock(SideLock(engine, direction), &irql);
        for (ULONG kind = 0; kind < STREAM_KIND_COUNT; ++kind) {
            for (ULONG channel = 0; channel < CHANNELS_PER_KIND; ++channel) {
                for (ClientBuffer& entry : engine->clientBuffers[kind][direction][channel]) {
                    const auto at = reinterpret_cast<ULONG_PTR>(entry.address);
                    if (entry.address != nullptr && at >= first && at - first < bytes)
                        entry = ClientBuffer{};
                }
            }
        }
        KeReleaseSpinLock(SideLock(engine, direction), irql);
    }
}

void SetClientRing(StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel,
                   WdmAudioRingBuffer* ring) {
    if (!ValidChannel(kind, direction, channel))
        return;
    KIRQL irql;
    KeAcquireSpinLock(SideLock(engine, direction), &irql);
    engine->clientRings[kind][direction][channel] = ring;
    KeReleaseSpinLock(SideLock(engine, direction), irql);
}

void ClearClientBuffers(StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel) {
    if (!ValidChannel(kind, direction, channel))
        return;
    const ULONG period = engine->bufferSize;
    KIRQL irql;
    KeAcquireSpinLock(SideLock(engine, direction), &irql);
    for (ULONG half = 0; half < ENGINE_HALVES; ++half) {
        const ClientBuffer& entry = engine->clientBuffers[kind][direction][channel][half];
        if (entry.address != nullptr) {
            const ULONG samples = period < entry.capacity ? period : entry.capacity;
            for (ULONG i = 0; i < samples; ++i)
                entry.address[static_cast<SIZE_T>(i) * entry.stride] = 0;
        }
    }
    KeReleaseSpinLock(SideLock(engine, direction), irql);

    // wdmdriver's capture ring: the capture side writes it, wdmdriver reads it (maybe right now), so
    // its reader is asked to flush it.
    KeAcquireSpinLock(&engine->inputLock, &irql);
    RequestRingFlush(engine->clientRings[MME][DIRECTION_CAPTURE][0]);
    KeReleaseSpinLock(&engine->inputLock, irql);

    ResetAsioOutRing(engine);
}

// ---- settings ------------------------------------------------------------------------------------

NTSTATUS SetEngineSampleRateLocked(StreamEngine* engine, ULONG rate, ULONG format) {
    NTSTATUS status = STATUS_SUCCESS;
    if (!IsSupportedSampleRate(rate)) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        engine->formatWord = format;
        if (rate != engine->sampleRate) {
            if (StreamsActive(engine))
                StopSilenced(engine);
            // A rate the device did not take on both endpoints is not taken: the device and the engine
            // go on at the rate in force.
            status = ChangeDeviceRate(engine, rate);
            // A rate change leaves the streams running, even when none ran before.
            const NTSTATUS started = SelectAndStart(engine);
            if (NT_SUCCESS(status))
                status = started;
        }
    }
    return status;
}

NTSTATUS SetEngineSampleRate(StreamEngine* engine, ULONG rate, ULONG format) {
    EngineControlGuard guard(engine);
    return SetEngineSampleRateLocked(engine, rate, format);
}

NTSTATUS SetEngineBufferCountLocked(StreamEngine* engine, ULONG count) {
    NTSTATUS status = STATUS_SUCCESS;
    if (engine->status == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    } else if (count < MIN_BUFFER_COUNT || count > MAX_BUFFER_COUNT) {
        status = STATUS_INVALID_PARAMETER;
    } else if (AnyChannelActive(engine) == 0 && !StreamsActive(engine)) {
        StoreBufferCount(engine, count);
    } else {
        StopAndIdle(engine);
        StoreBufferCount(engine, count);
        ComputeStreamGeometry(engine);
        SelectAndStart(engine);
    }
    return status;
}

NTSTATUS SetEngineBufferCount(StreamEngine* engine, ULONG count) {
    EngineControlGuard guard(engine);
    return SetEngineBufferCountLocked(engine, count);
}

NTSTATUS SetEngineBufferSizeLocked(StreamEngine* engine, ULONG size) {
    if (size < MIN_BUFFER_SIZE || size > MAX_BUFFER_SIZE)
        return STATUS_INVALID_PARAMETER;
    if (StreamsActive(engine))
        StopSilenced(engine);
    engine->bufferSize = size;
    StoreRelaxed(engine->config.bufferSize, size);
    if (engine->status != nullptr)
        SetStatusWord(engine->status->bufferSize, size);
    ComputeStreamGeometry(engine);
    SelectAndStart(engine);
    SaveDeviceConfig(engine, &engine->config, DEVICE_CONFIG_SIZE);
    return STATUS_SUCCESS;
}

NTSTATUS SetEngineBufferSize(StreamEngine* engine, ULONG size) {
    EngineControlGuard guard(engine);
    return SetEngineBufferSizeLocked(engine, size);
}

NTSTATUS RestartStreamingLocked(StreamEngine* engine, ULONG start) {
    NTSTATUS status = STATUS_SUCCESS;
    if (start != 0) {
        // Streams whose every transfer was given up still have their records: they restart too.
        if (LoadAcquire(engine->streaming) == 0) {
            StopSilenced(engine);
            ComputeStreamGeometry(engine);
            SetMixPending(engine, 0);
            status = SelectAndStart(engine);
        } else {
            // The geometry changes only while the streams are stopped; running streams keep theirs.
            SetMixPending(engine, 0);
        }
    } else {
        StopSilenced(engine);
        SetMixPending(engine, 0);
    }
    return status;
}

NTSTATUS RestartStreaming(StreamEngine* engine, ULONG start) {
    EngineControlGuard guard(engine);
    return RestartStreamingLocked(engine, start);
}

NTSTATUS RereadSampleRate(StreamEngine* engine) {
    EngineControlGuard guard(engine);
    return RereadSampleRateLocked(engine);
}

NTSTATUS StopStreamingAndIdleLocked(StreamEngine* engine) {
    StopStreaming(engine);
    if (!StreamsRunning(engine))
        UsbSelectIdleAlternates(engine);
    return STATUS_SUCCESS;
}

NTSTATUS StopStreamingAndIdle(StreamEngine* engine) {
    EngineControlGuard guard(engine);
    return StopStreamingAndIdleLocked(engine);
}

void SetLinkFormat(StreamEngine* engine, ULONG format) {
    engine->linkFormat = format;
}

void SetBitDepthsForRate(StreamEngine* engine, ULONG rate) {
    if (engine->status == nullptr)
        return;
    SetStatusWord(engine->status->captureBits, rate == RATE_96K ? CAPTURE_BITS_96K : CAPTURE_BITS);
    SetStatusWord(engine->status->playbackBits, PLAYBACK_BITS);
}

NTSTATUS ReapplyLinkRateLocked(StreamEngine* engine, ULONG rate) {
    if (engine->status == nullptr)
        return STATUS_UNSUCCESSFUL;
    return SetEngineSampleRateLocked(engine, rate, engine->linkFormat);
}

NTSTATUS ReapplyLinkRate(StreamEngine* engine, ULONG rate) {
    EngineControlGuard guard(engine);
    return ReapplyLinkRateLocked(engine, rate);
}

// ---- queries -------------------------------------------------------------------------------------

ULONG IsChannelActive(const StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel) {
    if (!ValidChannel(kind, direction, channel))
        return 0;
    return (LoadAcquire(engine->channelMask[kind][direction]) >> channel) & 1u;
}

ULONG AnyChannelActive(const StreamEngine* engine) {
    for (ULONG kind = 0; kind < STREAM_KIND_COUNT; ++kind) {
        for (ULONG direction = 0; direction < DIRECTION_COUNT; ++direction) {
            const ULONG channels = engine->kindChannels[direction];
            const ULONG mask = channels >= 32 ? ~0u : (1u << channels) - 1u;
            if ((LoadAcquire(engine->channelMask[kind][direction]) & mask) != 0)
                return 1;
        }
    }
    return 0;
}

ULONG IsAsioInUse(const StreamEngine* engine) {
    if (engine->status == nullptr)
        return 0;
    const bool asioOpen = LoadAcquire(engine->channelMask[ASIO][DIRECTION_PLAYBACK]) != 0 ||
                          LoadAcquire(engine->channelMask[ASIO][DIRECTION_CAPTURE]) != 0;
    return asioOpen && LoadRelaxed(engine->status->clientWatchdog) < WATCHDOG_LIMIT ? 1 : 0;
}

ULONG GetBufferFrames(const StreamEngine* engine) {
    return engine->status != nullptr ? engine->bufferSize : DEFAULT_PERIOD_FRAMES;
}

ULONG GetCurrentSampleRate(const StreamEngine* engine, ULONG fallback) {
    return engine->status != nullptr ? engine->sampleRate : fallback;
}

void ClearPeaks(StreamEngine* engine) {
    ClearStatusPeaks(engine->status);
}

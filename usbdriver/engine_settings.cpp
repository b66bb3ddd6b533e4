// The engine's settings: the sample rate, the buffer count and the buffer size with the rule of when
// each restarts the streams, the restarts themselves (also the one a newly opened channel asks for),
// the kernel link's format road, the apply of a client's configuration record, and the small queries.
//
// Model: the request handlers (the panel, the ASIO host's threads), wdmdriver's link commands and the
// settings thread drive these at passive level under the engine's control lock. They stop the streams
// before they change buffers or geometry; the rate has one owner: the USB control layer sends its
// requests and answers whether the device took it, and AcceptSampleRate here turns a rate taken into the
// running rate, the configuration, the status block and the geometry.
#include "usbdriver/engine_settings.h"

#include "platform/kernel/ke.h"
#include "usbdriver/device_config.h"
#include "usbdriver/engine_channels.h"
#include "usbdriver/engine_control.h"
#include "usbdriver/iso_cycle.h"
#include "usbdriver/shared_fields.h"
#include "usbdriver/stream_engine.h"
#include "usbdriver/usb_control.h"

namespace {

inline constexpr ULONG DEFAULT_PERIOD_FRAMES = 256; // answered without a status block
inline constexpr ULONG CAPTURE_BITS_96K = 16;       // capture width at 96 kHz; 24 at the other rates
inline constexpr ULONG CAPTURE_BITS = 24;
inline constexpr ULONG RATE_96K = 96000;

bool StreamsActive(const StreamEngine* engine) {
    return LoadAcquire(engine->streaming) != 0 || StreamsRunning(engine);
}

// Stops the streams, idles the interfaces and silences the playback buffers.
void StopSilenced(StreamEngine* engine) {
    StopStreamsAndIdle(engine);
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
        StopStreamsAndIdle(engine);
    ULONG rate = engine->sampleRate;
    UsbGetCurrentRate(engine, &rate); // leaves rate as it was when the device does not answer
    if (!IsSupportedSampleRate(rate))
        rate = engine->sampleRate;
    ChangeDeviceRate(engine, rate);
    return SelectAndStart(engine);
}

// Copies a whole record into the current one, word by word (the completions read it meanwhile).
void StoreConfig(DeviceConfig* current, const DeviceConfig* record) {
    StoreRelaxed(current->sampleRate, record->sampleRate);
    StoreRelaxed(current->bufferSize, record->bufferSize);
    StoreRelaxed(current->bufferCount, record->bufferCount);
    for (ULONG i = 0; i < ENDPOINT_STATE_WORDS; ++i)
        StoreRelaxed(current->endpointState[i], record->endpointState[i]);
    for (ULONG i = 0; i < ROUTING_ENTRY_COUNT; ++i) {
        RoutingEntry& d = current->routing[i];
        const RoutingEntry& s = record->routing[i];
        StoreRelaxed(d.route, s.route);
        StoreRelaxed(d.takeLoopback, s.takeLoopback);
        StoreRelaxed(d.targetKind, s.targetKind);
        StoreRelaxed(d.targetColumn, s.targetColumn);
        StoreRelaxed(d.targetChannel, s.targetChannel);
        StoreRelaxed(d.exclusive, s.exclusive);
        StoreRelaxed(d.inputMarker, s.inputMarker);
    }
    StoreRelaxed(current->formatRequest, record->formatRequest);
    StoreRelaxed(current->mixAllFlag, record->mixAllFlag);
    for (ULONG i = 0; i < 3; ++i)
        StoreRelaxed(current->versionBytes[i], record->versionBytes[i]);
    StoreRelaxed(current->reserved, record->reserved);
}

void ClearRouting(DeviceConfig* current) {
    for (RoutingEntry& d : current->routing) {
        StoreRelaxed(d.route, 0);
        StoreRelaxed(d.takeLoopback, 0);
        StoreRelaxed(d.targetKind, 0);
        StoreRelaxed(d.targetColumn, 0);
        StoreRelaxed(d.targetChannel, 0);
        StoreRelaxed(d.exclusive, 0);
        StoreRelaxed(d.inputMarker, 0);
    }
}

} // namespace

// ---- restarts ------------------------------------------------------------------------------------

void StopStreamsAndIdle(StreamEngine* engine) {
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

void SetMixPending(StreamEngine* engine, ULONG value) {
    KIRQL irql;
    KeAcquireSpinLock(&engine->outputLock, &irql);
    StoreRelease(engine->mixPending, value); // the OUT completion reads it after dropping the lock
    KeReleaseSpinLock(&engine->outputLock, irql);
}

// Starts the streams for a newly opened channel; the first failure is answered.
NTSTATUS StartStreamsForChannel(StreamEngine* engine) {
    StopSilenced(engine);
    UsbSetSampleRate(engine, engine->sampleRate);
    ResetStreamCounters(engine);
    ComputeStreamGeometry(engine);
    return SelectAndStart(engine);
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
        StopStreamsAndIdle(engine);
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

// ---- the configuration record --------------------------------------------------------------

void ApplyDeviceConfig(StreamEngine* engine, DeviceConfig* record) {
    if (record->bufferCount != engine->config.bufferCount &&
        !NT_SUCCESS(SetEngineBufferCountLocked(engine, record->bufferCount)))
        record->bufferCount = engine->config.bufferCount;
    if (record->sampleRate != engine->config.sampleRate &&
        !NT_SUCCESS(SetEngineSampleRateLocked(engine, record->sampleRate, engine->formatWord)))
        record->sampleRate = engine->config.sampleRate;

    // The period size is copied, not applied: the running size stays until request 3/4 or the next load.
    StoreConfig(&engine->config, record);
    for (ULONG i = 0; i < ROUTING_ENTRY_COUNT; ++i)
        engine->appliedRouting[i] = engine->config.routing[i];
    engine->appliedMixAllFlag = engine->config.mixAllFlag;
    engine->appliedPending = 1;
    SaveDeviceConfig(engine, &engine->config, DEVICE_CONFIG_SIZE);
    ResetRoutingMarkers(engine, &engine->config);
    StoreRelaxed(engine->config.mixAllFlag, 0);
    // The routing sent acts only once it is loaded again, at the next start of the device.
    ClearRouting(&engine->config);
}

// ---- queries -------------------------------------------------------------------------------------

ULONG GetBufferFrames(const StreamEngine* engine) {
    return engine->status != nullptr ? engine->bufferSize : DEFAULT_PERIOD_FRAMES;
}

ULONG GetCurrentSampleRate(const StreamEngine* engine, ULONG fallback) {
    return engine->status != nullptr ? engine->sampleRate : fallback;
}

void ClearPeaks(StreamEngine* engine) {
    ClearStatusPeaks(engine->status);
}

// Stream engine set-up and tear-down.
//
// Model: the device core allocates the StreamEngine zeroed, calls InitStreamEngine and then opens it
// once per start of the device; the open loads the configuration and lays the engine over the device
// core's audio buffer (SetUpEngineBuffers). From then on the isochronous completions drive the engine
// at DISPATCH_LEVEL: the capture side under inputLock, the playback side under outputLock, never both.
// The passive-level routines here that touch what the completions use (geometry, ring resets, buffer
// clears) take the lock of the side that owns it; a loop-back ring, written by playback and read by
// capture, is emptied by its reader on request, never reset from the writer's side.
//
// The running rate, period size and transfer count live in the engine (sampleRate, bufferSize,
// bufferCount, and config); the status block, which user processes map writable, only shows them.
#include "usbdriver/stream_engine.h"

#include "common/stream_kind.h"
#include "common/wdm_ring_buffer.h"
#include "platform/kernel/debug_print.h"
#include "usbdriver/device_core.h"

namespace {

// Device knowledge per sampling rate. f = rate / 1000 frames per 1 ms packet.
struct RateGeometry {
    ULONG rate;           // Hz
    UCHAR captureAlt;     // interface 2 alternate: 1 = 16-bit, 2 = 24-bit
    UCHAR playbackAlt;    // interface 3 alternate
    ULONG captureBits;    // shown in the status block
    ULONG inExtraFrames;  // maxInSamples = f + inExtraFrames
    ULONG preRollPeriods; // ASIO output-ready requests of silence, minus one (one more at bufferSize 32)
};

// The pre-roll keeps whole periods queued in the ASIO output ring beyond the one being played: the
// mixes between two periods can take up to one transfer more than a period (three 2 ms transfers of 88
// or 89 frames against 256 frames every 5.8 ms at 44.1 kHz), so every rate keeps at least one.
constexpr RateGeometry RATE_TABLE[] = {
    {44100, 2, 2, 24, 4, 1},
    {48000, 2, 2, 24, 2, 1},
    {96000, 1, 2, 16, 2, 2},
};
// A rate outside the table (never loaded; the settings refuse it) streams like 48 kHz without pre-roll.
constexpr RateGeometry OTHER_RATE = {0, 2, 2, 24, 2, 0};

const RateGeometry& GeometryForRate(ULONG rate) {
    for (const RateGeometry& g : RATE_TABLE) {
        if (g.rate == rate)
            return g;
    }
    return OTHER_RATE;
}

// One of the engine's own rings: storage from the pool, set up on it. Refused set-up prints `name`.
// False when the storage cannot be allocated.
bool AllocEngineRing(WdmAudioRingBuffer* ring, PUCHAR* storage, LONG elementSize, LONG count, LONG channels,
                     LONG bytesPerSample, PCSTR refusal) {
    const SIZE_T bytes = static_cast<SIZE_T>(elementSize) * static_cast<SIZE_T>(count);
    *storage = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, ENGINE_POOL_TAG));
    if (*storage == nullptr)
        return false;
    RtlZeroMemory(*storage, bytes);
    if (InitRingBuffer(ring, elementSize, count, *storage, channels, bytesPerSample) != 0)
        DbgPrint("%s", refusal);
    return true;
}

void FreeEnginePool(PUCHAR* storage) {
    if (*storage != nullptr) {
        ExFreePoolWithTag(*storage, ENGINE_POOL_TAG);
        *storage = nullptr;
    }
}

// Takes a ring's storage away under the lock that guards its use (the record emptied with it, so that
// a later test of the storage or the ring's buffer finds none) and frees it after the release.
void FreeGuardedRing(PKSPIN_LOCK lock, WdmAudioRingBuffer* ring, PUCHAR* storage) {
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    PUCHAR taken = *storage;
    *storage = nullptr;
    *ring = {};
    KeReleaseSpinLock(lock, irql);
    FreeEnginePool(&taken);
}

// Empties every loop-back ring. While a stream runs the ring's reader (the capture path) may be using
// its read index, so it is asked to flush; with no stream running nothing else touches the rings.
void EmptyLoopbackRings(StreamEngine* engine) {
    const bool running = StreamsRunning(engine);
    for (ULONG kind = 0; kind < STREAM_KIND_COUNT; ++kind) {
        for (ULONG ch = 0; ch < CHANNELS_PER_KIND; ++ch) {
            WdmAudioRingBuffer* ring = engine->loopbackRings[kind][ch];
            if (ring != nullptr && running) {
                RequestLoopbackFlush(engine, kind, ch);
            } else if (ring != nullptr) {
                ResetRingBuffer(ring);
                ClearRingBuffer(ring);
            }
            engine->loopbackFed[kind][ch] = 0;
        }
    }
}

} // namespace

void ResetAndClearRing(WdmAudioRingBuffer* ring) {
    StoreRelaxed(ring->writerBusy, 1);
    ResetRingBuffer(ring);
    ClearRingBuffer(ring);
    StoreRelaxed(ring->writerBusy, 0);
}

StreamEngine* InitStreamEngine(StreamEngine* engine, PDEVICE_OBJECT functionDevice,
                               PDEVICE_OBJECT lowerDevice, DeviceCore* deviceCore) {
    engine->functionDevice = functionDevice;
    engine->lowerDevice = lowerDevice;
    engine->deviceCore = deviceCore;
    engine->channels[DIRECTION_PLAYBACK] = 2;
    engine->channels[DIRECTION_CAPTURE] = 2;
    engine->kindChannels[DIRECTION_PLAYBACK] = 2;
    engine->kindChannels[DIRECTION_CAPTURE] = 2;
    engine->inPacketsPerUrb = 1;
    KeInitializeSpinLock(&engine->outputLock);
    KeInitializeSpinLock(&engine->inputLock);
    KeInitializeSpinLock(&engine->midiLock);
    KeInitializeDpc(&engine->inputLostDpc, InputLostDpc, engine);
    KeInitializeTimer(&engine->inputLostTimer);
    engine->inputLostDueTime.QuadPart = -5'000'000; // 500 ms, relative
    KeInitializeEvent(&engine->stopIdle, NotificationEvent, TRUE);
    KeInitializeEvent(&engine->controlLock, SynchronizationEvent, TRUE);
    return engine;
}

NTSTATUS SetUpEngineBuffers(StreamEngine* engine, PUCHAR audioBuffer, DeviceStatusBlock* status,
                            const DeviceConfig* loaded) {
    NTSTATUS result = STATUS_SUCCESS;
    if (engine->asioOutStorage != nullptr || engine->loopbackPool != nullptr || audioBuffer == nullptr ||
        status == nullptr || loaded == nullptr || !IsSupportedSampleRate(loaded->sampleRate) ||
        loaded->bufferSize < MIN_BUFFER_SIZE || loaded->bufferSize > MAX_BUFFER_SIZE ||
        loaded->bufferCount < MIN_BUFFER_COUNT || loaded->bufferCount > MAX_BUFFER_COUNT) {
        result = STATUS_INVALID_PARAMETER;
    } else {
        engine->audioBuffer = audioBuffer;
        engine->status = status;

        // The running settings, and the status block that shows them.
        engine->sampleRate = loaded->sampleRate;
        engine->bufferSize = loaded->bufferSize;
        engine->bufferCount = loaded->bufferCount;
        SetStatusWord(status->sampleRate, engine->sampleRate);
        SetStatusWord(status->bufferSize, engine->bufferSize);
        SetStatusWord(status->bufferCount, engine->bufferCount);
        SetStatusWord(status->captureBits, GeometryForRate(engine->sampleRate).captureBits);
        SetStatusWord(status->playbackBits, PLAYBACK_BITS);
        SetStatusWord(status->asioHalf, 0);
        SetStatusWord(status->clientWatchdog, 0);

        const bool rings = AllocEngineRing(&engine->asioOutRing, &engine->asioOutStorage, sizeof(LONG),
                                           ASIO_OUT_RING_ELEMENTS, 2, 4, "ASIO buffer empty\n") &&
                           AllocEngineRing(&engine->midiOutRing, &engine->midiOutStorage, 1,
                                           MIDI_OUT_RING_ELEMENTS, 1, 1, "MIDI OUT buffer empty\n") &&
                           AllocEngineRing(&engine->codecRing, &engine->codecStorage, 1, CODEC_RING_ELEMENTS,
                                           1, 1, "CODEC buffer empty\n") &&
                           AllocEngineRing(&engine->midiInRing, &engine->midiInStorage, 1,
                                           MIDI_IN_RING_ELEMENTS, 1, 1, "Midi IN buffer empty\n") &&
                           AllocEngineRing(&engine->inputRing, &engine->inputStorage, 1, INPUT_RING_ELEMENTS,
                                           1, 4, "RingBuffer IN buffer empty\n");
        if (rings)
            engine->silence =
                static_cast<LONG*>(ExAllocatePoolWithTag(NonPagedPool, SILENCE_BYTES, ENGINE_POOL_TAG));
        if (!rings || engine->silence == nullptr) {
            result = STATUS_NO_MEMORY;
        } else {
            RtlZeroMemory(engine->silence, SILENCE_BYTES);

            for (ULONG i = 0; i < ENGINE_MAX_TRANSFERS; ++i) {
                engine->transferBuffers[DIRECTION_PLAYBACK][i] =
                    audioBuffer + OUT_TRANSFERS_OFFSET + i * TRANSFER_BUFFER_BYTES;
                engine->transferBuffers[DIRECTION_CAPTURE][i] =
                    audioBuffer + IN_TRANSFERS_OFFSET + i * TRANSFER_BUFFER_BYTES;
            }
            for (ULONG half = 0; half < ENGINE_HALVES; ++half) {
                for (ULONG ch = 0; ch < CHANNELS_PER_KIND; ++ch) {
                    const ULONG play = PLAYBACK_MIX_OFFSET + half * MIX_BUFFER_BYTES + ch * sizeof(LONG);
                    const ULONG capt = CAPTURE_MIX_OFFSET + half * MIX_BUFFER_BYTES + ch * sizeof(LONG);
                    engine->mixBuffers[half][DIRECTION_PLAYBACK][ch] = {
                        reinterpret_cast<LONG*>(audioBuffer + play), engine->channels[DIRECTION_PLAYBACK]};
                    engine->mixBuffers[half][DIRECTION_CAPTURE][ch] = {
                        reinterpret_cast<LONG*>(audioBuffer + capt), engine->channels[DIRECTION_CAPTURE]};
                }
            }

            engine->config = *loaded;
            engine->config.versionBytes[0] = 0;
            engine->config.versionBytes[1] = 1;
            engine->config.versionBytes[2] = 0;

            result = AllocLoopbackRings(engine);
        }
        if (NT_SUCCESS(result)) {
            engine->config.bufferSize = engine->bufferSize;
            StoreRelaxed(engine->config.bufferCount, engine->bufferCount);
        } else {
            TearDownEngineBuffers(engine);
        }
    }
    return result;
}

void TearDownEngineBuffers(StreamEngine* engine) {
    // Rings that requests and link commands may still test beside the teardown go under their lock.
    FreeGuardedRing(&engine->inputLock, &engine->inputRing, &engine->inputStorage);
    FreeGuardedRing(&engine->outputLock, &engine->asioOutRing, &engine->asioOutStorage);
    FreeGuardedRing(&engine->midiLock, &engine->midiOutRing, &engine->midiOutStorage);
    FreeGuardedRing(&engine->midiLock, &engine->midiInRing, &engine->midiInStorage);
    // The streams are stopped: nothing else reads the loop-back rings, the silence or the codec ring.
    for (ULONG kind = 0; kind < STREAM_KIND_COUNT; ++kind) {
        for (ULONG ch = 0; ch < CHANNELS_PER_KIND; ++ch) {
            if (engine->loopbackRings[kind][ch] != nullptr) {
                ExFreePoolWithTag(engine->loopbackRings[kind][ch], ENGINE_POOL_TAG);
                engine->loopbackRings[kind][ch] = nullptr;
            }
        }
    }
    FreeEnginePool(&engine->loopbackPool);
    if (engine->silence != nullptr) {
        ExFreePoolWithTag(engine->silence, ENGINE_POOL_TAG);
        engine->silence = nullptr;
    }
    FreeEnginePool(&engine->codecStorage);
    engine->codecRing = {};
}

void ComputeStreamGeometry(StreamEngine* engine) {
    const RateGeometry& g = GeometryForRate(engine->sampleRate);
    const ULONG f = engine->sampleRate / 1000;
    DeviceStatusBlock* status = engine->status;
    KIRQL irql;

    if (status != nullptr)
        SetStatusWord(status->captureBits, g.captureBits);

    // Capture side.
    KeAcquireSpinLock(&engine->inputLock, &irql);
    engine->captureAlt = g.captureAlt;
    engine->captureBytesPerSample = g.captureAlt + 1u;
    engine->inPacketsPerUrb = 1;
    StoreRelaxed(engine->maxInSamples, f + g.inExtraFrames);
    engine->inPacketBytes = engine->captureBytesPerSample * engine->maxInSamples * 2;
    if (engine->inputStorage != nullptr)
        ResetAndClearRing(&engine->inputRing);
    KeReleaseSpinLock(&engine->inputLock, irql);
    // A completion adds at most maxInSamples frames to less than a period left over from the last one.
    if (status != nullptr && engine->bufferSize != 0)
        SetStatusWord(status->asioPeriodsPerTransfer,
                      (engine->bufferSize - 1 + f + g.inExtraFrames) / engine->bufferSize);

    // Playback side.
    KeAcquireSpinLock(&engine->outputLock, &irql);
    engine->playbackAlt = g.playbackAlt;
    engine->playbackBytesPerSample = g.playbackAlt + 1u;
    const ULONG packets = engine->bufferCount <= 2 ? 3 : 2;
    StoreRelaxed(engine->packetsPerOutUrb, packets);
    StoreRelaxed(engine->samplesPerOutUrb, packets * f);
    engine->outPacketBytes = engine->playbackBytesPerSample * f * 2;
    engine->outUrbBytes = packets * engine->outPacketBytes;
    if (engine->asioOutStorage != nullptr)
        ResetAndClearRing(&engine->asioOutRing);
    engine->preRollPeriods = g.preRollPeriods + (engine->bufferSize == MIN_BUFFER_SIZE ? 1 : 0);
    engine->preRollCount = 0;
    EmptyLoopbackRings(engine);
    KeReleaseSpinLock(&engine->outputLock, irql);

    ClearStatusPeaks(status);
}

NTSTATUS AllocLoopbackRings(StreamEngine* engine) {
    NTSTATUS result = STATUS_SUCCESS;
    engine->loopbackPool =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, LOOPBACK_POOL_BYTES, ENGINE_POOL_TAG));
    if (engine->loopbackPool == nullptr) {
        result = STATUS_NO_MEMORY;
    } else {
        RtlZeroMemory(engine->loopbackPool, LOOPBACK_POOL_BYTES);
        constexpr ULONG kinds[] = {MME, ASIO};
        ULONG quarter = 0;
        for (ULONG kind : kinds) {
            for (ULONG ch = 0; ch < CHANNELS_PER_KIND; ++ch, ++quarter) {
                auto* ring = static_cast<WdmAudioRingBuffer*>(
                    ExAllocatePoolWithTag(NonPagedPool, sizeof(WdmAudioRingBuffer), ENGINE_POOL_TAG));
                if (ring != nullptr) {
                    RtlZeroMemory(ring, sizeof(*ring));
                    InitRingBuffer(ring, sizeof(LONG), LOOPBACK_RING_ELEMENTS,
                                   engine->loopbackPool + quarter * (LOOPBACK_POOL_BYTES / 4), 1, 4);
                }
                engine->loopbackRings[kind][ch] = ring;
            }
        }
    }
    return result;
}

void ResetRoutingMarkers(StreamEngine* engine, DeviceConfig* cfg) {
    for (RoutingEntry& entry : cfg->routing)
        StoreRelaxed(entry.inputMarker, -1);
    for (ULONG input = 0; input < CHANNELS_PER_KIND; ++input) {
        if (LoadRelaxed(cfg->routing[RoutingIndex(INPUT, input)].route) == 0)
            continue;
        const RoutingEntry& source = engine->config.routing[RoutingIndex(INPUT, input)];
        const LONG kind = LoadRelaxed(source.targetKind);
        const LONG channel = LoadRelaxed(source.targetChannel);
        if (kind < 0 || kind >= static_cast<LONG>(STREAM_KIND_COUNT) || channel < 0 ||
            channel >= static_cast<LONG>(CHANNELS_PER_KIND))
            continue;
        StoreRelaxed(cfg->routing[RoutingIndex(kind, channel)].inputMarker, static_cast<LONG>(input));
    }
}

NTSTATUS ClearEngineBuffers(StreamEngine* engine) {
    NTSTATUS result = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&engine->outputLock, &irql);
    if (LoadAcquire(engine->outStream) == nullptr || engine->audioBuffer == nullptr) {
        result = STATUS_INVALID_PARAMETER;
    } else {
        const ULONG count =
            engine->bufferCount < ENGINE_MAX_TRANSFERS ? engine->bufferCount : ENGINE_MAX_TRANSFERS;
        for (ULONG i = 0; i < count; ++i)
            RtlZeroMemory(engine->transferBuffers[DIRECTION_PLAYBACK][i], TRANSFER_BUFFER_BYTES);
        RtlZeroMemory(engine->audioBuffer + PLAYBACK_MIX_OFFSET, 2 * MIX_BUFFER_BYTES);
        engine->outPacketCounter = 0;
        EmptyLoopbackRings(engine);
    }
    KeReleaseSpinLock(&engine->outputLock, irql);
    return result;
}

void FreeEngineDescriptors(StreamEngine* engine) {
    if (engine->interfaceList != nullptr) {
        const ULONG count =
            engine->configDescriptor != nullptr ? engine->configDescriptor->bNumInterfaces : 0;
        for (ULONG i = 0; i < count; ++i) {
            if (engine->interfaceList[i] != nullptr) {
                ExFreePoolWithTag(engine->interfaceList[i], ENGINE_POOL_TAG);
                engine->interfaceList[i] = nullptr;
            }
        }
        ExFreePoolWithTag(engine->interfaceList, ENGINE_POOL_TAG);
        engine->interfaceList = nullptr;
    }
    // The pipe records lay inside the interface copies.
    for (PUSBD_PIPE_INFORMATION& pipe : engine->pipes)
        pipe = nullptr;
    engine->pipeCount = 0;
    if (engine->configDescriptor != nullptr) {
        ExFreePoolWithTag(engine->configDescriptor, ENGINE_POOL_TAG);
        engine->configDescriptor = nullptr;
    }
    if (engine->deviceDescriptor != nullptr) {
        ExFreePoolWithTag(engine->deviceDescriptor, ENGINE_POOL_TAG);
        engine->deviceDescriptor = nullptr;
    }
}

void InputLostDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* engine = static_cast<StreamEngine*>(context);
    DbgPrint("Input lost !!! \n");
    SignalInputLostEvent(engine->deviceCore);
}

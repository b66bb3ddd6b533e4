// Channel activation and the client buffers and rings. Clients open and close channels (one of the
// two channels of a StreamKind in one direction), never the streams: the first channel opened while the
// streams are idle starts them at the current rate (engine_settings.cpp starts them); closing channels
// leaves them running with silence. Beside that the buffers and rings the ASIO driver and wdmdriver
// register, and the queries of the channel masks.
//
// Model: the request handlers and wdmdriver's link commands drive these at passive level under the
// engine's control lock; while the streams run they only change mask bits, table entries and ring
// state, each under the lock of the side whose completion reads it (capture: inputLock, playback:
// outputLock; never both at once), so that a withdrawn buffer is no longer in use once the call returns.
#include "usbdriver/engine_channels.h"

#include "platform/kernel/ke.h"
#include "usbdriver/engine_control.h"
#include "usbdriver/engine_settings.h"
#include "usbdriver/shared_fields.h"
#include "usbdriver/stream_engine.h"

namespace {

inline constexpr ULONG WATCHDOG_LIMIT = 10; // clientWatchdog below this: the ASIO client is alive

bool ValidChannel(ULONG kind, ULONG direction, ULONG channel) {
    return kind < STREAM_KIND_COUNT && direction < DIRECTION_COUNT && channel < CHANNELS_PER_KIND;
}

void ResetAsioOutRing(StreamEngine* engine) {
    KIRQL irql;
    KeAcquireSpinLock(&engine->outputLock, &irql);
    if (engine->asioOutStorage != nullptr)
        ResetAndClearRing(&engine->asioOutRing);
    KeReleaseSpinLock(&engine->outputLock, irql);
}

void SetSourcePhase(StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel, ULONG value) {
    KIRQL irql;
    KeAcquireSpinLock(SideLock(engine, direction), &irql);
    engine->sourcePhase[kind][direction][channel] = value;
    KeReleaseSpinLock(SideLock(engine, direction), irql);
}

void OpenChannel(StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel) {
    if (kind == ASIO) {
        KIRQL irql;
        KeAcquireSpinLock(&engine->outputLock, &irql);
        engine->preRollCount = 0;
        if (engine->asioOutStorage != nullptr)
            ResetAndClearRing(&engine->asioOutRing);
        KeReleaseSpinLock(&engine->outputLock, irql);
        SetStatusWord(engine->status->asioHalf, 0u);
    }
    std::atomic_ref<ULONG>(engine->channelMask[kind][direction])
        .fetch_or(1u << channel, std::memory_order_acq_rel);
    if (LoadAcquire(engine->streaming) == 0 && !NT_SUCCESS(StartStreamsForChannel(engine))) {
        // The start failed: the channel stays closed (and the streams stopped).
        std::atomic_ref<ULONG>(engine->channelMask[kind][direction])
            .fetch_and(~(1u << channel), std::memory_order_acq_rel);
        StopStreamsAndIdle(engine);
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

} // namespace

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

// Engine settings: the sample rate and buffer count setters.
//
// Model: both run at passive level from the configuration's apply (and later the device requests and
// the kernel link). They stop the streams before they change what the completions use, compute the
// geometry anew and start the streams again; while the streams are idle the count is only stored.
#include "usbdriver/engine_settings.h"

#include "usbdriver/iso_cycle.h"
#include "usbdriver/shared_fields.h"
#include "usbdriver/stream_engine.h"
#include "usbdriver/usb_control.h"

namespace {

bool AnyChannelActive(const StreamEngine* engine) {
    for (ULONG kind = 0; kind < STREAM_KIND_COUNT; ++kind) {
        for (ULONG dir = 0; dir < DIRECTION_COUNT; ++dir) {
            const ULONG mask = (1u << engine->kindChannels[dir]) - 1u;
            if ((LoadAcquire(engine->channelMask[kind][dir]) & mask) != 0)
                return true;
        }
    }
    return false;
}

bool StreamsActive(const StreamEngine* engine) {
    return LoadAcquire(engine->streaming) != 0 || StreamsRunning(engine);
}

// Stops the streams and puts both streaming interfaces to their idle alternate.
void StopAndIdle(StreamEngine* engine) {
    StopStreaming(engine);
    UsbSelectIdleAlternates(engine);
}

// Streaming alternates, then the streams; the first failure is answered.
NTSTATUS SelectAndStart(StreamEngine* engine) {
    NTSTATUS status = UsbSelectStreamingAlternates(engine);
    if (NT_SUCCESS(status))
        status = StartStreaming(engine);
    return status;
}

void StoreBufferCount(StreamEngine* engine, ULONG count) {
    engine->bufferCount = count;
    StoreRelaxed(engine->config.bufferCount, count);
    SetStatusWord(engine->status->bufferCount, count);
}

} // namespace

NTSTATUS SetEngineBufferCount(StreamEngine* engine, ULONG count) {
    NTSTATUS status = STATUS_SUCCESS;
    if (engine->status == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    } else if (count < MIN_BUFFER_COUNT || count > MAX_BUFFER_COUNT) {
        status = STATUS_INVALID_PARAMETER;
    } else if (!AnyChannelActive(engine) && !StreamsActive(engine)) {
        StoreBufferCount(engine, count);
    } else {
        StopAndIdle(engine);
        StoreBufferCount(engine, count);
        ComputeStreamGeometry(engine);
        status = SelectAndStart(engine);
    }
    return status;
}

NTSTATUS SetEngineSampleRate(StreamEngine* engine, ULONG rate, ULONG format) {
    NTSTATUS status = STATUS_SUCCESS;
    if (!IsSupportedSampleRate(rate)) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        engine->formatWord = format;
        if (rate != engine->sampleRate) {
            const ULONG previous = engine->sampleRate;
            if (StreamsActive(engine)) {
                ClearEngineBuffers(engine);
                StopAndIdle(engine);
            }
            // On success the rate is taken and the geometry follows it.
            status = UsbSetSampleRate(engine, rate);
            if (!NT_SUCCESS(status)) {
                // The device refused: it goes on at the old rate (the playback endpoint may have taken
                // the new one), and so does the engine.
                UsbSetSampleRate(engine, previous);
                ComputeStreamGeometry(engine);
                status = STATUS_DEVICE_DATA_ERROR;
            }
            const NTSTATUS started = SelectAndStart(engine);
            if (NT_SUCCESS(status))
                status = started;
        }
    }
    return status;
}

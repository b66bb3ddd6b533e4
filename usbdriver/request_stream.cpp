// Group 2, stream client: the ASIO driver's commands (kind ASIO throughout; direction 0 playback,
// 1 capture): its period event, the rate, its buffers inside its sample blocks, opening and closing its
// channels, the sample memory, the output-ready copy and its view of the status block.
#include "platform/kernel/ob.h"
#include "platform/kernel/process.h"
#include "platform/kernel/user_memory.h"
#include "usbdriver/device_core.h"
#include "usbdriver/device_requests.h"
#include "usbdriver/engine_channels.h"
#include "usbdriver/engine_control.h"
#include "usbdriver/engine_settings.h"
#include "usbdriver/playback_path.h"
#include "usbdriver/shared_fields.h"
#include "usbdriver/stream_engine.h"

namespace {

inline constexpr ULONG PCM_FORMAT_WORD = 0;

// 2/2: the kernel link's format road with the PCM format word; a refused rate is ignored.
void SetSampleRate(StreamEngine* engine, ULONG rate) {
    EngineControlGuard guard(engine);
    SetLinkFormat(engine, PCM_FORMAT_WORD);
    if (IsSupportedSampleRate(rate))
        SetBitDepthsForRate(engine, rate);
    if (!NT_SUCCESS(ReapplyLinkRateLocked(engine, rate)))
        SetBitDepthsForRate(engine, GetCurrentSampleRate(engine, rate)); // the widths of the rate in force
}

// 2/3: the ASIO client buffer [direction][channel][half] inside the caller's block of `key`.
NTSTATUS SetChannelBuffer(DeviceCore* core, const DeviceRequest& request) {
    const ULONG direction = RequestU32(request, REQ_AT_DIRECTION);
    const ULONG channel = RequestU32(request, REQ_AT_CHANNEL);
    const ULONG half = RequestU32(request, REQ_AT_HALF);
    if (direction > 1 || channel > 1 || half > 1)
        return STATUS_INVALID_PARAMETER;
    StreamEngine* engine = core->engine;
    EngineControlGuard guard(engine);
    return SetBlockClientBuffer(engine, direction, channel, half, RequestU64(request, REQ_AT_KEY),
                                PsGetCurrentProcess(), RequestU64(request, REQ_AT_BUFFER_ADDRESS),
                                RequestU32(request, REQ_AT_STRIDE), GetBufferFrames(engine));
}

bool AnyAsioChannelActive(const StreamEngine* engine) {
    return LoadAcquire(engine->channelMask[ASIO][DIRECTION_PLAYBACK]) != 0 ||
           LoadAcquire(engine->channelMask[ASIO][DIRECTION_CAPTURE]) != 0;
}

// The ASIO channels belong to the process that opened them for as long as any is open: its cleanup
// closes them. Control lock held.
void SetChannelOwner(DeviceCore* core, PEPROCESS owner) {
    if (core->asioChannelOwner == owner)
        return;
    if (owner != nullptr)
        ObReferenceObject(owner);
    if (core->asioChannelOwner != nullptr)
        ObDereferenceObject(core->asioChannelOwner);
    core->asioChannelOwner = owner;
}

// 2/4 and 2/7: start (flag non-zero) opens the channels of the bits, starting the streams first when
// nothing is active; stop closes them and stops the streams when nothing is left active. *result gets
// the result of the last channel change (0 when no bit is set). The channels of another process are
// neither opened nor closed: STATUS_UNSUCCESSFUL.
NTSTATUS StartStopChannels(DeviceCore* core, ULONG flag, ULONG outputBits, ULONG inputBits, ULONG* result) {
    StreamEngine* engine = core->engine;
    EngineControlGuard guard(engine);
    PEPROCESS caller = PsGetCurrentProcess();
    const bool changes = ((outputBits | inputBits) & 3u) != 0;
    if (changes && core->asioChannelOwner != nullptr && core->asioChannelOwner != caller &&
        AnyAsioChannelActive(engine))
        return STATUS_UNSUCCESSFUL;
    *result = 0;
    const ULONG bits[DIRECTION_COUNT] = {outputBits, inputBits};
    if (flag != 0)
        StartOrStopWhenIdle(engine, flag);
    for (ULONG direction = 0; direction < DIRECTION_COUNT; ++direction) {
        for (ULONG channel = 0; channel < CHANNELS_PER_KIND; ++channel) {
            if (((bits[direction] >> channel) & 1u) != 0)
                *result = SetChannelActiveLocked(engine, ASIO, direction, channel, flag != 0 ? 1 : 0);
        }
    }
    if (flag == 0)
        StartOrStopWhenIdle(engine, 0);
    if (!AnyAsioChannelActive(engine))
        SetChannelOwner(core, nullptr);
    else if (changes && flag != 0)
        SetChannelOwner(core, caller);
    return STATUS_SUCCESS;
}

// 2/5: sample memory of the caller's key; the block's user address (null on refusal) goes into the
// caller's pointer variable.
NTSTATUS MapSampleMemoryRequest(DeviceCore* core, const DeviceRequest& request) {
    const ULONG bytes = RequestU32(request, REQ_AT_BYTE_COUNT);
    const ULONGLONG key = RequestU64(request, REQ_AT_KEY);
    auto* variable =
        reinterpret_cast<PVOID*>(static_cast<ULONG_PTR>(RequestU64(request, REQ_AT_POINTER_VARIABLE)));
    if (bytes != 0) {
        const NTSTATUS probe = ProbeForWrite(variable, sizeof(PVOID), 1);
        if (!NT_SUCCESS(probe))
            return probe;
    }
    StreamEngine* engine = core->engine;
    EngineControlGuard guard(engine);
    PVOID user = nullptr;
    NTSTATUS status = MapSampleMemory(core, key, bytes, &user);
    if (bytes != 0) {
        const NTSTATUS written = CopyToUser(variable, &user, sizeof(user));
        if (!NT_SUCCESS(written)) {
            // The caller cannot learn the address: the block is given back.
            if (NT_SUCCESS(status)) {
                SharedBlock* block = RemoveSharedBlock(key, PsGetCurrentProcess());
                if (block != nullptr)
                    ReleaseSharedBlock(block);
            }
            status = written;
        }
    }
    return status;
}

} // namespace

NTSTATUS HandleStreamGroup(DeviceCore* core, DeviceRequest* request) {
    StreamEngine* engine = core->engine;
    NTSTATUS status = STATUS_SUCCESS;
    switch (request->command) {
    case REQ_SET_NOTIFY_EVENT:
        status =
            RegisterClientEvent(core, CLIENT_EVENT_ASIO_PERIOD, RequestU64(*request, REQ_AT_EVENT_HANDLE));
        break;
    case REQ_SET_SAMPLE_RATE:
        SetSampleRate(engine, RequestU32(*request, REQ_AT_RATE));
        break;
    case REQ_SET_CHANNEL_BUFFER:
        status = SetChannelBuffer(core, *request);
        break;
    case REQ_SET_CHANNEL_MASK: {
        const ULONG mask = RequestU32(*request, REQ_AT_MASK);
        ULONG result = 0;
        status =
            StartStopChannels(core, RequestU32(*request, REQ_AT_START), (mask >> REQ_MASK_OUTPUT_SHIFT) & 3u,
                              (mask >> REQ_MASK_INPUT_SHIFT) & 3u, &result);
        if (NT_SUCCESS(status))
            SetRequestU32(*request, REQ_AT_START, result);
        break;
    }
    case REQ_MAP_SAMPLE_MEMORY:
        status = MapSampleMemoryRequest(core, *request);
        break;
    case REQ_START_STOP: {
        ULONG result = 0;
        status = StartStopChannels(core, RequestU32(*request, REQ_AT_START),
                                   RequestU32(*request, REQ_AT_OUTPUT_BITS) & 3u,
                                   RequestU32(*request, REQ_AT_INPUT_BITS) & 3u, &result);
        if (NT_SUCCESS(status))
            SetRequestU32(*request, REQ_AT_START, result);
        break;
    }
    case REQ_SET_STREAMING:
        RestartStreaming(engine, RequestU32(*request, REQ_AT_START) != 0 ? 1 : 0);
        break;
    case REQ_QUERY_IN_USE: {
        const bool open = IsChannelActive(engine, ASIO, DIRECTION_PLAYBACK, 0) != 0 ||
                          IsChannelActive(engine, ASIO, DIRECTION_CAPTURE, 0) != 0;
        SetRequestU32(*request, REQ_AT_START, open && IsAsioInUse(engine) != 0 ? 1 : 0);
        break;
    }
    case REQ_OUTPUT_READY: {
        const ULONG half = RequestU32(*request, REQ_AT_READY_HALF);
        status = half > 1 ? STATUS_INVALID_PARAMETER
                          : AsioWriteOutput(engine, half, RequestU32(*request, REQ_AT_READY_ENABLE));
        break;
    }
    case REQ_TAKE_COUNTER:
        SetRequestU32(*request, REQ_AT_START, ExchangeAcqRel(core->takeCounter, 0u));
        break;
    case REQ_MAP_STATUS_BLOCK:
        status = MapStatusViewRequest(core, STATUS_VIEW_ASIO, request);
        break;
    default:
        status = STATUS_INVALID_PARAMETER;
        break;
    }
    return status;
}

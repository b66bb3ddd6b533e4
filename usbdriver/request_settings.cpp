// Group 3, settings: the DeviceConfig record (read, apply, apply and save), the panel's view and
// events, the period size, the rate re-read, the active stream query and the stop of the streams.
#include "platform/kernel/user_memory.h"
#include "usbdriver/device_config.h"
#include "usbdriver/device_core.h"
#include "usbdriver/device_requests.h"
#include "usbdriver/engine_channels.h"
#include "usbdriver/engine_control.h"
#include "usbdriver/engine_settings.h"
#include "usbdriver/stream_engine.h"

namespace {

// 17 to 20 answer success; the record names the first and the last.
inline constexpr ULONG REQ_SETTINGS_NOP18 = REQ_SETTINGS_NOP17 + 1;
inline constexpr ULONG REQ_SETTINGS_NOP19 = REQ_SETTINGS_NOP17 + 2;

PVOID ConfigAddress(const DeviceRequest& request) {
    return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(RequestU64(request, REQ_AT_CONFIG_ADDRESS)));
}

// 3/1: the current record into the sender's 276 bytes.
NTSTATUS GetConfig(StreamEngine* engine, const DeviceRequest& request) {
    PVOID target = ConfigAddress(request);
    NTSTATUS status = ProbeForWrite(target, DEVICE_CONFIG_SIZE, 1);
    if (NT_SUCCESS(status)) {
        EngineControlGuard guard(engine);
        DeviceConfig copy;
        RtlCopyMemory(&copy, GetDeviceConfig(engine), DEVICE_CONFIG_SIZE);
        status = CopyToUser(target, &copy, DEVICE_CONFIG_SIZE);
    }
    return status;
}

// 3/2 and 3/9: a copy of the sender's record is applied and written back (a refused rate or count
// comes back as the value in force); 3/9 saves the current record once more. The answer is written
// once as the record came (unchanged) before anything is applied, so that a record the sender can
// read but not be answered in changes nothing.
NTSTATUS SetConfig(StreamEngine* engine, const DeviceRequest& request, bool saveAgain) {
    PVOID source = ConfigAddress(request);
    NTSTATUS status = ProbeForWrite(source, DEVICE_CONFIG_SIZE, 1);
    DeviceConfig record;
    if (NT_SUCCESS(status))
        status = CopyFromUser(&record, source, DEVICE_CONFIG_SIZE);
    if (NT_SUCCESS(status))
        status = CopyToUser(source, &record, DEVICE_CONFIG_SIZE);
    if (NT_SUCCESS(status)) {
        EngineControlGuard guard(engine);
        ApplyDeviceConfig(engine, &record);
        if (saveAgain)
            SaveDeviceConfig(engine, GetDeviceConfig(engine), DEVICE_CONFIG_SIZE);
    }
    if (NT_SUCCESS(status))
        status = CopyToUser(source, &record, DEVICE_CONFIG_SIZE);
    return status;
}

// 3/4: a size outside 32..1024 is refused; without force so is any size while a channel is active.
NTSTATUS SetBufferSize(StreamEngine* engine, const DeviceRequest& request) {
    const ULONG size = RequestU32(request, REQ_AT_PERIOD_SIZE);
    const ULONG force = RequestU32(request, REQ_AT_FORCE);
    if (size < MIN_BUFFER_SIZE || size > MAX_BUFFER_SIZE)
        return STATUS_INVALID_PARAMETER;
    EngineControlGuard guard(engine);
    if (force == 0 && AnyChannelActive(engine) != 0)
        return STATUS_INVALID_PARAMETER;
    return SetEngineBufferSizeLocked(engine, size);
}

} // namespace

NTSTATUS HandleSettingsGroup(DeviceCore* core, DeviceRequest* request) {
    StreamEngine* engine = core->engine;
    NTSTATUS status = STATUS_SUCCESS;
    switch (request->command) {
    case REQ_GET_CONFIG:
        status = GetConfig(engine, *request);
        break;
    case REQ_SET_CONFIG:
        status = SetConfig(engine, *request, false);
        break;
    case REQ_SET_CONFIG_AND_SAVE:
        status = SetConfig(engine, *request, true);
        break;
    case REQ_MAP_PANEL_STATUS:
        status = MapStatusViewRequest(core, STATUS_VIEW_PANEL, request);
        break;
    case REQ_SET_BUFFER_SIZE:
        status = SetBufferSize(engine, *request);
        break;
    case REQ_GET_BUFFER_SIZE:
        SetRequestU32(*request, REQ_AT_PERIOD_SIZE, GetBufferFrames(engine));
        break;
    case REQ_SET_PANEL_EVENT:
        status = RegisterClientEvent(core, CLIENT_EVENT_INPUT_LOST, RequestU64(*request, REQ_AT_PANEL_EVENT));
        break;
    case REQ_SET_RELEASE_EVENT:
        status = RegisterClientEvent(core, CLIENT_EVENT_GOING_AWAY, RequestU64(*request, REQ_AT_PANEL_EVENT));
        break;
    case REQ_REAPPLY_RATE:
        RereadSampleRate(engine);
        break;
    case REQ_GET_ACTIVE_STREAM:
        SetRequestU32(*request, REQ_AT_ACTIVE_STREAM, QueryStreamActive(engine, -1, -1));
        break;
    case REQ_STOP_STREAMING:
        StopStreamingAndIdle(engine);
        break;
    case REQ_SETTINGS_NOP6:
    case REQ_SETTINGS_NOP17:
    case REQ_SETTINGS_NOP18:
    case REQ_SETTINGS_NOP19:
    case REQ_SETTINGS_NOP20:
        break;
    default:
        status = STATUS_INVALID_PARAMETER;
        break;
    }
    return status;
}

// Creation and teardown of the device core.
//
// Model: the start of the device creates the record, its stream engine and the audio buffer and opens
// the engine on them; stop, surprise removal and removal tear it down in two halves (ShutdownDeviceCore,
// then FreeDeviceCore), in the Plug and Play thread at PASSIVE_LEVEL. The audio buffer is whole pages
// from untagged nonpaged pool, so the page that holds the status block holds nothing else and can be
// mapped into the clients' processes.
#include "usbdriver/device_core.h"

#include "platform/kernel/ob.h"
#include "platform/kernel/pool.h"
#include "usbdriver/device_config.h"
#include "usbdriver/engine_control.h"
#include "usbdriver/engine_settings.h"
#include "usbdriver/shared_fields.h"
#include "usbdriver/stream_engine.h"
#include "usbdriver/stream_engine_lifecycle.h"

namespace {

inline constexpr SIZE_T AUDIO_BUFFER_ALLOCATION = (AUDIO_BUFFER_SIZE + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);

void FreeEngineRecord(DeviceCore* core) {
    if (core->engine != nullptr) {
        RemoveSampleMemoryUser(core->engine);
        ExFreePoolWithTag(core->engine, ENGINE_RECORD_TAG);
        core->engine = nullptr;
    }
}

void FreeAudioBuffer(DeviceCore* core) {
    if (core->audioBuffer != nullptr) {
        ExFreePool(core->audioBuffer);
        core->audioBuffer = nullptr;
        core->statusBlock = nullptr;
    }
}

} // namespace

DeviceCore* CreateDeviceCore(PDEVICE_OBJECT functionDevice, PDEVICE_OBJECT lowerDevice) {
    auto* core =
        static_cast<DeviceCore*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DeviceCore), DEVICE_CORE_TAG));
    if (core == nullptr)
        return nullptr;
    RtlZeroMemory(core, sizeof(*core));
    core->functionDevice = functionDevice;
    KeInitializeSpinLock(&core->linkTableLock);

    bool built = false;
    core->engine = static_cast<StreamEngine*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(StreamEngine), ENGINE_RECORD_TAG));
    if (core->engine != nullptr) {
        RtlZeroMemory(core->engine, sizeof(StreamEngine));
        InitStreamEngine(core->engine, functionDevice, lowerDevice, core);
        AddSampleMemoryUser(core->engine);
        core->audioBuffer = static_cast<PUCHAR>(ExAllocatePool(NonPagedPool, AUDIO_BUFFER_ALLOCATION));
    }
    if (core->audioBuffer != nullptr) {
        RtlZeroMemory(core->audioBuffer, AUDIO_BUFFER_ALLOCATION);
        core->audioBufferSize = AUDIO_BUFFER_SIZE;
        core->statusBlock = reinterpret_cast<DeviceStatusBlock*>(core->audioBuffer + STATUS_BLOCK_OFFSET);
        built = NT_SUCCESS(OpenStreamEngine(core->engine, core->audioBuffer, core->statusBlock));
    }
    if (!built) {
        FreeAudioBuffer(core);
        FreeEngineRecord(core);
        ExFreePoolWithTag(core, DEVICE_CORE_TAG);
        core = nullptr;
    }
    return core;
}

void ShutdownDeviceCore(DeviceCore* core) {
    StreamEngine* engine = core->engine;
    EngineControlGuard guard(engine);
    SaveDeviceConfig(engine, GetDeviceConfig(engine), DEVICE_CONFIG_SIZE);
    WithdrawStatusView(core, STATUS_VIEW_PANEL);
    SignalGoingAwayEvent(core);
}

void RetireDeviceCore(DeviceCore* core) {
    StreamEngine* engine = core->engine;
    // One step against the link commands and requests: each finds the record either live, or retired
    // with its engine closed.
    EngineControlGuard guard(engine);
    if (core->audioBuffer == nullptr)
        return; // retired already
    StopStreamingAndIdleLocked(engine);
    // Teardown withdraws whatever is left, whoever holds it, each in its owner's context.
    WithdrawStatusViewsOf(core, nullptr);
    if (core->asioChannelOwner != nullptr) {
        ObDereferenceObject(core->asioChannelOwner);
        core->asioChannelOwner = nullptr;
    }
    // From here on the records answer as without a status block; wdmdriver reads bufferCount 0.
    StoreRelease(engine->status, nullptr);
    CloseStreamEngine(engine);
    engine->audioBuffer = nullptr;
    StoreRelaxed(engine->config.bufferCount, 0u);
    FreeAudioBuffer(core);
    ReleaseClientEvents(core);
}

void FreeDeviceCore(DeviceCore* core) {
    RetireDeviceCore(core);
    FreeEngineRecord(core);
    ExFreePoolWithTag(core, DEVICE_CORE_TAG);
}

// Stream engine open and close.
//
// Model: Plug and Play's start of the device opens the engine: the USB set-up of the control layer
// (descriptors, configuration), the stored configuration, the engine's buffers over the device core's
// audio buffer, the rate sent to the device and both streaming interfaces idle. No stream runs after
// the open; the first channel a client opens starts them. The close, at stop or removal, ends the
// streams first, then gives back everything the open took and saves the configuration.
#include "usbdriver/stream_engine_lifecycle.h"

#include "platform/kernel/io.h"
#include "platform/kernel/ke.h"
#include "usbdriver/device_config.h"
#include "usbdriver/iso_cycle.h"
#include "usbdriver/shared_fields.h"
#include "usbdriver/stream_engine.h"
#include "usbdriver/usb_control.h"

namespace {

// Wire widths and alternates before the geometry is known (16-bit stereo on both streaming interfaces).
inline constexpr UCHAR OPEN_ALTERNATE = 1;
inline constexpr ULONG OPEN_BYTES_PER_SAMPLE = 2;

void FreeRequestPackets(StreamEngine* engine) {
    for (auto& direction : engine->irps) {
        for (PIRP& irp : direction) {
            if (irp != nullptr) {
                IoFreeIrp(irp);
                irp = nullptr;
            }
        }
    }
}

} // namespace

NTSTATUS OpenStreamEngine(StreamEngine* engine, PUCHAR audioBuffer, DeviceStatusBlock* status) {
    StoreRelease(engine->streaming, 0u);
    StoreRelease(engine->firmwareUpdate, 0u);

    NTSTATUS result = UsbReadDescriptors(engine);
    if (NT_SUCCESS(result)) {
        engine->channels[DIRECTION_PLAYBACK] = 2;
        engine->channels[DIRECTION_CAPTURE] = 2;
        engine->kindChannels[DIRECTION_PLAYBACK] = 2;
        engine->kindChannels[DIRECTION_CAPTURE] = 2;
        engine->captureAlt = OPEN_ALTERNATE;
        engine->playbackAlt = OPEN_ALTERNATE;
        engine->captureBytesPerSample = OPEN_BYTES_PER_SAMPLE;
        engine->playbackBytesPerSample = OPEN_BYTES_PER_SAMPLE;
        result = UsbSelectConfiguration(engine);
        if (NT_SUCCESS(result)) {
            DeviceConfig loaded;
            LoadClampedDeviceConfig(engine, &loaded);
            engine->appliedPending = 0; // what an apply stored is loaded now
            result = SetUpEngineBuffers(engine, audioBuffer, status, &loaded);
            if (!NT_SUCCESS(result))
                UsbUnconfigure(engine);
        }
        if (!NT_SUCCESS(result))
            FreeEngineDescriptors(engine);
    }
    if (NT_SUCCESS(result)) {
        // The device keeps the chosen rate either way; the status block shows it.
        UsbSetSampleRate(engine, engine->sampleRate);
        StopStreaming(engine);
        UsbSelectIdleAlternates(engine);
        ComputeStreamGeometry(engine);
    }
    return result;
}

void CloseStreamEngine(StreamEngine* engine) {
    KeCancelTimer(&engine->inputLostTimer);
    StopStreaming(engine);
    if (engine->configDescriptor != nullptr)
        UsbUnconfigure(engine);
    FreeEngineDescriptors(engine);
    // Every completion has returned before its request packet goes.
    KeFlushQueuedDpcs();
    FreeRequestPackets(engine);
    // An engine whose open never loaded a configuration (bufferCount 0) must not overwrite the stored one.
    if (LoadRelaxed(engine->config.bufferCount) != 0)
        SaveDeviceConfig(engine, &engine->config, DEVICE_CONFIG_SIZE);
    TearDownEngineBuffers(engine);
}

// Opening and closing the stream engine: the device core opens the engine once per start of the
// device (after InitStreamEngine) and closes it when the device stops or goes away; the record itself
// belongs to the device core.
#pragma once

#include "common/device_status.h"
#include "platform/kernel/nt_types.h"
#include "usbdriver/stream_engine_record.h"

// Reads the descriptors, selects the configuration, loads the stored configuration (with its clamps),
// sets up the engine over the audio buffer, sends the rate and leaves both streaming interfaces idle
// with the geometry computed. A failure answers its status and leaves nothing allocated.
// PASSIVE_LEVEL.
NTSTATUS OpenStreamEngine(StreamEngine* engine, PUCHAR audioBuffer, DeviceStatusBlock* status);

// Stops the streams, unconfigures the device, frees the descriptors, the request packets and the
// engine's pools, and saves the configuration (when one was loaded). PASSIVE_LEVEL.
void CloseStreamEngine(StreamEngine* engine);

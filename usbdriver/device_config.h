// The device configuration: usbdriver's one DeviceConfig record (common/device_config.h) in the stream
// engine, its defaults, its load from the device's driver key with the clamps, the read of the current
// record and the save. (The apply of a caller's record lives with the settings it changes,
// engine_settings.h.)
//
// Stored as the REG_BINARY value "MixeVESKA-210" (276 bytes) in the driver key of the current hardware
// profile of the USB physical device object. Everything here runs at PASSIVE_LEVEL.
#pragma once

#include "common/device_config.h"
#include "platform/kernel/nt_types.h"
#include "usbdriver/stream_engine_record.h"

// Defaults: used when the registry holds no value, and for every byte a shorter value does not cover.
inline constexpr ULONG DEFAULT_SAMPLE_RATE = 44100; // Hz
inline constexpr ULONG DEFAULT_BUFFER_SIZE = 256;   // frames per period
inline constexpr ULONG DEFAULT_BUFFER_COUNT = 4;    // OUT transfers in flight
inline constexpr ULONG DEFAULT_ENDPOINT_STATE[ENDPOINT_STATE_WORDS] = {1, 0, 0, 1, 0, 0, 0};
// Replacements of out-of-range stored values.
inline constexpr ULONG CLAMPED_SAMPLE_RATE = 44100;
inline constexpr ULONG CLAMPED_BUFFER_SIZE = 1024;
inline constexpr ULONG CLAMPED_BUFFER_COUNT = 4;
// The version bytes the load writes.
inline constexpr UCHAR LOADED_VERSION_BYTES[3] = {0, 1, 0};

// Fills cfg with the defaults.
void SetDefaultDeviceConfig(DeviceConfig* cfg);

// Reads the stored value over the first bytes of destination (length bytes, at most 276). A value
// longer than length is STATUS_BUFFER_TOO_SMALL and copies nothing; a missing key or value answers the
// registry's status. The value's type is not checked.
NTSTATUS LoadDeviceConfig(StreamEngine* engine, PVOID destination, ULONG length);

// The configuration an engine opens with: defaults, the stored value over them, then the clamps of
// the routing targets, rate, period size and count, and version bytes 0, 1, 0. Always succeeds.
void LoadClampedDeviceConfig(StreamEngine* engine, DeviceConfig* cfg);

// Refreshes versionBytes of the current record (to the engine's own version bytes: zeros) and
// answers the record.
DeviceConfig* GetDeviceConfig(StreamEngine* engine);

// Writes length bytes of record as the stored value (REG_BINARY). Nobody checks the result. Saving the
// current record after an apply writes the routing and mix flag that the apply stored, not the cleared
// ones, until the next load.
NTSTATUS SaveDeviceConfig(StreamEngine* engine, const DeviceConfig* record, ULONG length);

// PanelSettings: everything the panel remembers about the device, as it keeps it in memory and stores
// it in the registry values "Mixer" and "PresetMixer" (312 bytes, little-endian, no header, no
// checksum): a few panel words, the driver's DeviceConfig sent whole with request 3/2, and the two
// channel strips' mute and fader positions, which travel to the device's HID registers.
//
// A record read from the registry may be damaged or foreign; validateSettings brings every field the
// panel acts on into its range before the record is sent anywhere.
#pragma once

#include "common/device_config.h"

#include <cstddef>
#include <cstdint>

// One channel strip's settings.
struct StripSettings {
    std::uint32_t mute; // +0 1 muted, 0 not muted
    std::int32_t left;  // +4 fader position of the left channel, 0 .. kStripMaxPosition[strip]
    std::int32_t right; // +8 fader position of the right channel
};
static_assert(sizeof(StripSettings) == 12);
static_assert(offsetof(StripSettings, mute) == 0);
static_assert(offsetof(StripSettings, left) == 4);
static_assert(offsetof(StripSettings, right) == 8);

inline constexpr int kStripCount = 2; // strip 0 the playback side, strip 1 the capture side

// The fader range of each strip (positions 0 .. max, half a decibel per step) and the position of 0 dB.
inline constexpr std::int32_t kStripMaxPosition[kStripCount] = {128, 104};
inline constexpr std::int32_t kStripZeroDbPosition[kStripCount] = {128, 80};

struct PanelSettings {
    std::uint32_t mouseWheelStep;      // 0   fader positions per wheel notch: 1, 2, 4 or 8
    std::uint32_t oneShotRequest;      // 4   cleared in the current copy by every sync; read by nothing
    std::uint32_t panelMode;           // 8   0 .. 3; not interpreted
    DeviceConfig deviceConfig;         // 12  sent whole with request 3/2
    StripSettings strips[kStripCount]; // 288 strip 0, strip 1
};
static_assert(sizeof(PanelSettings) == 312);
static_assert(offsetof(PanelSettings, mouseWheelStep) == 0);
static_assert(offsetof(PanelSettings, oneShotRequest) == 4);
static_assert(offsetof(PanelSettings, panelMode) == 8);
static_assert(offsetof(PanelSettings, deviceConfig) == 12);
static_assert(offsetof(PanelSettings, deviceConfig) + offsetof(DeviceConfig, bufferSize) == 16);
static_assert(offsetof(PanelSettings, deviceConfig) + offsetof(DeviceConfig, formatRequest) == 276);
static_assert(offsetof(PanelSettings, strips) == 288);
static_assert(offsetof(PanelSettings, strips) + sizeof(StripSettings) == 300);

inline constexpr std::uint32_t PANEL_SETTINGS_SIZE = sizeof(PanelSettings);

// The Windows endpoint link's words in deviceConfig.endpointState, per strip (strip i is the endpoint
// link's data flow i: 0 render, 1 capture): the endpoint's mute (0 or 1) and its left and right levels
// as strip positions. A position p is the endpoint level (p - kEndpointZeroDbPosition[i]) / 2 dB: the
// endpoints' 0 dB lies at the top of each strip's range, not at the strip's own 0 dB position.
struct EndpointWords {
    int mute, left, right; // indices into endpointState
};
inline constexpr EndpointWords kEndpointWords[kStripCount] = {{0, 1, 2}, {3, 4, 5}};
inline constexpr std::int32_t kEndpointZeroDbPosition[kStripCount] = {kStripMaxPosition[0],
                                                                      kStripMaxPosition[1]};

inline constexpr float endpointLevelDB(int strip, std::int32_t position) {
    return static_cast<float>(position - kEndpointZeroDbPosition[strip]) / 2.0f;
}

// The values the panel offers (and validation keeps); the first of each list's defaults are below.
inline constexpr std::uint32_t kWheelSteps[] = {1, 2, 4, 8};
inline constexpr std::uint32_t kSampleRates[] = {44100, 48000, 96000};
inline constexpr std::uint32_t kBufferSizes[] = {32, 64, 128, 256, 512, 1024};
inline constexpr std::uint32_t kMinBufferCount = 2, kMaxBufferCount = 5;

inline constexpr std::uint32_t kFactoryWheelStep = 1;
inline constexpr std::uint32_t kFactoryPanelMode = 1;
inline constexpr std::uint32_t kFactorySampleRate = 44100;
inline constexpr std::uint32_t kFactoryBufferSize = 256;
inline constexpr std::uint32_t kFactoryBufferCount = 4;
inline constexpr std::int32_t kFactoryStripPosition[kStripCount] = {128, 80};

// The factory record: the values above, both strips unmuted at their factory positions, the endpoint
// words {0, 128, 128, 0, 80, 80, 0}, routing and the remaining words zero.
PanelSettings factorySettings();

// Brings a record into the ranges the panel acts on, in this order: panelMode of 4 or more becomes 1; a
// sample rate, buffer count (2..5) or buffer size not offered becomes the factory value; a wheel step
// not offered becomes 1; each strip's mute becomes 0 or 1 and its positions are limited to the strip's
// fader range. The other DeviceConfig fields are the driver's to check.
void validateSettings(PanelSettings& settings);

// Whether value is one of list's.
template <std::size_t N>
constexpr bool isOneOf(std::uint32_t value, const std::uint32_t (&list)[N]) {
    for (std::uint32_t v : list)
        if (v == value)
            return true;
    return false;
}

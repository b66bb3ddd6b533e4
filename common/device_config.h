// DeviceConfig: usbdriver's 276-byte configuration record, one layout in the registry value, in the
// requests 3/1, 3/2 and 3/9 and inside the panel's settings record. RoutingEntry: where one stream
// kind's channel is routed, entry index 2 x StreamKind + channel.
#pragma once

#include "platform/kernel/nt_types.h"

struct RoutingEntry {
    LONG route; // 0x00 playback entry: the channel is also written into the loop-back ring of the target
    LONG takeLoopback;  // 0x04 capture entry of MME or ASIO: capture takes the own loop-back ring
    LONG targetKind;    // 0x08 StreamKind of the loop-back target, 0..3
    LONG targetColumn;  // 0x0C kept for the panel's routing view
    LONG targetChannel; // 0x10 channel of the loop-back target, 0..1
    LONG exclusive;     // 0x14 read from entry [kind][0]: a routed channel leaves the direct output
    LONG inputMarker;   // 0x18 -1, or the physical input channel added to a loop-back capture
};
static_assert(sizeof(RoutingEntry) == 28);
static_assert(offsetof(RoutingEntry, route) == 0x00);
static_assert(offsetof(RoutingEntry, takeLoopback) == 0x04);
static_assert(offsetof(RoutingEntry, targetKind) == 0x08);
static_assert(offsetof(RoutingEntry, targetColumn) == 0x0C);
static_assert(offsetof(RoutingEntry, targetChannel) == 0x10);
static_assert(offsetof(RoutingEntry, exclusive) == 0x14);
static_assert(offsetof(RoutingEntry, inputMarker) == 0x18);

inline constexpr ULONG ROUTING_ENTRY_COUNT = 8;
inline constexpr ULONG ENDPOINT_STATE_WORDS = 7;

struct DeviceConfig {
    ULONG sampleRate;                          // 0x000 Hz: 44100, 48000 or 96000
    ULONG bufferSize;                          // 0x004 samples per period, 32..1024
    ULONG bufferCount;                         // 0x008 playback transfers in flight, 2..10
    ULONG endpointState[ENDPOINT_STATE_WORDS]; // 0x00C kept for the panel, never interpreted
    RoutingEntry routing[ROUTING_ENTRY_COUNT]; // 0x028
    ULONG formatRequest;                       // 0x108 kept for the panel
    ULONG mixAllFlag;                          // 0x10C
    UCHAR versionBytes[3];                     // 0x110
    UCHAR reserved;                            // 0x113
};
static_assert(sizeof(DeviceConfig) == 276);
static_assert(offsetof(DeviceConfig, sampleRate) == 0x000);
static_assert(offsetof(DeviceConfig, bufferSize) == 0x004);
static_assert(offsetof(DeviceConfig, bufferCount) == 0x008);
static_assert(offsetof(DeviceConfig, endpointState) == 0x00C);
static_assert(offsetof(DeviceConfig, routing) == 0x028);
static_assert(offsetof(DeviceConfig, formatRequest) == 0x108);
static_assert(offsetof(DeviceConfig, mixAllFlag) == 0x10C);
static_assert(offsetof(DeviceConfig, versionBytes) == 0x110);
static_assert(offsetof(DeviceConfig, reserved) == 0x113);

inline constexpr ULONG DEVICE_CONFIG_SIZE = sizeof(DeviceConfig);

// The values the driver takes for the three stream settings (the rate table's rates, the period size
// and the playback transfer count), wherever they come from: a request, the stored record, the link.
inline constexpr ULONG MIN_BUFFER_SIZE = 32; // samples per period
inline constexpr ULONG MAX_BUFFER_SIZE = 1024;
inline constexpr ULONG MIN_BUFFER_COUNT = 2; // playback transfers in flight
inline constexpr ULONG MAX_BUFFER_COUNT = 10;

constexpr bool IsSupportedSampleRate(ULONG rate) {
    return rate == 44100 || rate == 48000 || rate == 96000;
}

// Index of the routing entry of a kind's channel.
constexpr ULONG RoutingIndex(ULONG kind, ULONG channel) {
    return 2 * kind + channel;
}

// DeviceRequest: the 128-byte block that travels in and out with every IOCTL_DEVICE_REQUEST. The sender
// zeroes it, fills group, command and the command's fields, and sends the same block as input and
// output; the answer comes back in the same block. Command fields sit at fixed byte offsets (32-bit
// values, and 64-bit values for handles, addresses in the sender's process and tokens); the
// accessors below read and write them.
#pragma once

#include "platform/kernel/nt_types.h"

enum DeviceRequestGroup : ULONG {
    REQ_GROUP_DEVICE = 1,
    REQ_GROUP_STREAM = 2,
    REQ_GROUP_SETTINGS = 3,
};

// Group 1: device.
enum DeviceGroupCommand : ULONG {
    REQ_CHECK_INTERFACE = 1,
    REQ_DEVICE_NOP4 = 4,
    REQ_DEVICE_NOP5 = 5,
    REQ_GET_CHANNEL_COUNTS = 6,
    REQ_GET_DRIVER_VERSION = 7,
    REQ_UNLOAD_CHILD_DRIVER = 9,
    REQ_DEVICE_NOP10 = 10,
    REQ_GET_DEVICE_BYTE = 11,
    REQ_DEVICE_NOP12 = 12,
    REQ_DEVICE_NOP13 = 13,
    REQ_DEVICE_BLOCK_QUERY = 14,
};

// Group 2: stream client (the ASIO driver; kind ASIO throughout).
enum StreamGroupCommand : ULONG {
    REQ_SET_NOTIFY_EVENT = 1,
    REQ_SET_SAMPLE_RATE = 2,
    REQ_SET_CHANNEL_BUFFER = 3,
    REQ_SET_CHANNEL_MASK = 4,
    REQ_MAP_SAMPLE_MEMORY = 5,
    REQ_START_STOP = 7,
    REQ_SET_STREAMING = 8,
    REQ_QUERY_IN_USE = 9,
    REQ_OUTPUT_READY = 10,
    REQ_TAKE_COUNTER = 11,
    REQ_MAP_STATUS_BLOCK = 14,
};

// Group 3: settings.
enum SettingsGroupCommand : ULONG {
    REQ_GET_CONFIG = 1,
    REQ_SET_CONFIG = 2,
    REQ_MAP_PANEL_STATUS = 3,
    REQ_SET_BUFFER_SIZE = 4,
    REQ_GET_BUFFER_SIZE = 5,
    REQ_SETTINGS_NOP6 = 6,
    REQ_SET_PANEL_EVENT = 7,
    REQ_REAPPLY_RATE = 8,
    REQ_SET_CONFIG_AND_SAVE = 9,
    REQ_GET_ACTIVE_STREAM = 10,
    REQ_SET_RELEASE_EVENT = 16,
    REQ_SETTINGS_NOP17 = 17,
    REQ_SETTINGS_NOP20 = 20,
    REQ_STOP_STREAMING = 21,
};

inline constexpr ULONG DEVICE_REQUEST_SIZE = 128;

struct DeviceRequest {
    ULONG group;                            // 0x00
    ULONG zero;                             // 0x04, 0
    ULONG command;                          // 0x08
    UCHAR fields[DEVICE_REQUEST_SIZE - 12]; // 0x0C..0x7F, at the offsets of each command
};
static_assert(sizeof(DeviceRequest) == 128);
static_assert(offsetof(DeviceRequest, group) == 0x00);
static_assert(offsetof(DeviceRequest, zero) == 0x04);
static_assert(offsetof(DeviceRequest, command) == 0x08);
static_assert(offsetof(DeviceRequest, fields) == 0x0C);

// Field access by byte offset from the start of the block (0x0C..0x7F).
inline ULONG RequestU32(const DeviceRequest& r, ULONG offset) {
    ULONG v;
    std::memcpy(&v, reinterpret_cast<const UCHAR*>(&r) + offset, sizeof v);
    return v;
}
inline ULONGLONG RequestU64(const DeviceRequest& r, ULONG offset) {
    ULONGLONG v;
    std::memcpy(&v, reinterpret_cast<const UCHAR*>(&r) + offset, sizeof v);
    return v;
}
inline void SetRequestU32(DeviceRequest& r, ULONG offset, ULONG v) {
    std::memcpy(reinterpret_cast<UCHAR*>(&r) + offset, &v, sizeof v);
}
inline void SetRequestU64(DeviceRequest& r, ULONG offset, ULONGLONG v) {
    std::memcpy(reinterpret_cast<UCHAR*>(&r) + offset, &v, sizeof v);
}

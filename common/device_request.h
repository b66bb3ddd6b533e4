// DeviceRequest: the 128-byte block that travels in and out with every IOCTL_DEVICE_REQUEST. The sender
// zeroes it, fills group, command and the command's fields, and sends the same block as input and
// output; the answer comes back in the same block. Command fields sit at fixed byte offsets (32-bit
// values, and 64-bit values for handles, addresses in the sender's process and tokens): this header is
// their one home, for usbdriver's handlers and for CDriverLink, the sender; the accessors below read
// and write them.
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
    REQ_DEVICE_COMMAND8 = 8, // offered by the sender; usbdriver refuses it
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
    REQ_EXCHANGE_STREAM_WORDS = 6, // offered by the sender; usbdriver refuses it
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
    REQ_SETTINGS_COMMAND11 = 11, // offered by the sender; usbdriver refuses it
    REQ_SET_RELEASE_EVENT = 16,
    REQ_SETTINGS_NOP17 = 17,
    REQ_SETTINGS_NOP20 = 20,
    REQ_STOP_STREAMING = 21,
};

inline constexpr ULONG DEVICE_REQUEST_SIZE = 128;

// ---- field offsets of the commands (bytes from the start of the block) ---------------------------
// Group 1.
inline constexpr ULONG REQ_AT_VERSION_MAJOR = 0x0C; // 1/1, 1/7 answer
inline constexpr ULONG REQ_AT_VERSION_MINOR = 0x10;
inline constexpr ULONG REQ_AT_OUTPUT_COUNT = 0x2C; // 1/6 answer
inline constexpr ULONG REQ_AT_INPUT_COUNT = 0x30;
inline constexpr ULONG REQ_AT_DEVICE_ANSWER = 0x0C;     // 1/8 (refused): what the sender reads back
inline constexpr ULONG REQ_AT_DEVICE_BLOCK_SIZE = 0x34; // 1/10 (not used by usbdriver)
inline constexpr ULONG REQ_AT_DEVICE_BLOCK_ADDRESS = 0x48;
inline constexpr ULONG REQ_AT_DEVICE_BYTE = 0x40; // 1/11 answer, 1/12, 1/13
inline constexpr ULONG REQ_AT_QUERY_SIZE = 0x38;  // 1/14 (not used by usbdriver)
inline constexpr ULONG REQ_AT_QUERY_VALUE = 0x3C;
inline constexpr ULONG REQ_AT_QUERY_ADDRESS = 0x50;
inline constexpr ULONG REQ_AT_BLOCK_QUERY = 0x20; // 1/14 answer
// Group 2.
inline constexpr ULONG REQ_AT_EVENT_HANDLE = 0x10; // 2/1, 64-bit
inline constexpr ULONG REQ_AT_RATE = 0x20;         // 2/2
inline constexpr ULONG REQ_AT_DIRECTION = 0x24;    // 2/3
inline constexpr ULONG REQ_AT_CHANNEL = 0x28;
inline constexpr ULONG REQ_AT_HALF = 0x2C;
inline constexpr ULONG REQ_AT_BUFFER_ADDRESS = 0x30; // 64-bit
inline constexpr ULONG REQ_AT_STRIDE = 0x38;
inline constexpr ULONG REQ_AT_KEY = 0x68;              // 2/3, 2/5, 64-bit
inline constexpr ULONG REQ_AT_MASK = 0x3C;             // 2/4
inline constexpr ULONG REQ_AT_START = 0x40;            // 2/4, 2/7, 2/8 flag; answer of 2/4, 2/7, 2/9, 2/11
inline constexpr ULONG REQ_AT_BYTE_COUNT = 0x44;       // 2/5
inline constexpr ULONG REQ_AT_POINTER_VARIABLE = 0x48; // 64-bit
inline constexpr ULONG REQ_AT_OUTPUT_BITS = 0x58;      // 2/7
inline constexpr ULONG REQ_AT_INPUT_BITS = 0x5C;
inline constexpr ULONG REQ_AT_READY_HALF = 0x70; // 2/10
inline constexpr ULONG REQ_AT_READY_ENABLE = 0x74;
inline constexpr ULONG REQ_AT_EXCHANGE_VALUE = 0x0C;  // 2/6 (refused)
inline constexpr ULONG REQ_AT_EXCHANGE_FIRST = 0x68;  // 64-bit
inline constexpr ULONG REQ_AT_EXCHANGE_SECOND = 0x60; // 64-bit
inline constexpr ULONG REQ_AT_VIEW_OPERATION = 0x0C;  // 2/14, 3/3
inline constexpr ULONG REQ_AT_VIEW_ADDRESS = 0x18;    // 64-bit
inline constexpr ULONG REQ_AT_VIEW_TOKEN = 0x20;      // 64-bit
// Group 3.
inline constexpr ULONG REQ_AT_CONFIG_ADDRESS = 0x10; // 3/1, 3/2, 3/9, 64-bit
inline constexpr ULONG REQ_AT_PERIOD_SIZE = 0x28;    // 3/4, answer of 3/5
inline constexpr ULONG REQ_AT_FORCE = 0x2C;
inline constexpr ULONG REQ_AT_SETTINGS_WORDS = 0x30;  // 3/6: six 32-bit values from here (not used)
inline constexpr ULONG REQ_AT_PANEL_EVENT = 0x48;     // 3/7, 3/16, 64-bit
inline constexpr ULONG REQ_AT_ACTIVE_STREAM = 0x50;   // answer of 3/10 (and of 3/11, refused)
inline constexpr ULONG REQ_AT_COMMAND11_WORDS = 0x54; // 3/11 (refused): three 32-bit values from here

// ---- values of the fields ------------------------------------------------------------------------
inline constexpr ULONG REQ_VIEW_MAP = 1; // 2/14, 3/3 operation; any other withdraws
// The interface version that 1/1 and 1/7 answer, and the channels 1/6 counts.
inline constexpr ULONG INTERFACE_VERSION_MAJOR = 1;
inline constexpr ULONG INTERFACE_VERSION_MINOR = 0;
inline constexpr ULONG DEVICE_OUTPUT_CHANNELS = 2;
inline constexpr ULONG DEVICE_INPUT_CHANNELS = 2;
// 2/4's mask: bits 0 and 1 the output channels, bits 2 and 3 the input channels.
inline constexpr ULONG REQ_MASK_OUTPUT_SHIFT = 0;
inline constexpr ULONG REQ_MASK_INPUT_SHIFT = 2;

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

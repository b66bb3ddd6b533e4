// DeviceStatusBlock: usbdriver's 72-byte status record at offset 0x30000 of the device record's audio
// buffer, mapped into the panel's and the ASIO host's processes. The driver writes it for display;
// clients write clientWatchdog (ASIO) and panelTick (panel).
#pragma once

#include "platform/kernel/nt_types.h"

enum PeakIndex : ULONG {
    PEAK_PLAYBACK_LEFT = 0,
    PEAK_PLAYBACK_RIGHT = 1,
    PEAK_CAPTURE_LEFT = 2,
    PEAK_CAPTURE_RIGHT = 3,
};

struct DeviceStatusBlock {
    ULONG bufferSize;     // 0x00 samples per period
    ULONG asioHalf;       // 0x04 half of the ASIO buffers the last input period filled
    ULONG sampleRate;     // 0x08 Hz
    ULONG reserved0C;     // 0x0C 0
    ULONG clientWatchdog; // 0x10 the ASIO client writes 0 every period
    ULONG bufferCount;    // 0x14 playback transfers in flight
    UCHAR reserved18[16]; // 0x18 0
    ULONG captureBits;    // 0x28 16 at 96000 Hz, else 24
    ULONG playbackBits;   // 0x2C 24
    UCHAR reserved30[16]; // 0x30 0
    UCHAR peak[4];        // 0x40 playback L, playback R, capture L, capture R; 0..127
    ULONG panelTick;      // 0x44 the panel writes 1 on every meter tick
};
static_assert(sizeof(DeviceStatusBlock) == 72);
static_assert(offsetof(DeviceStatusBlock, bufferSize) == 0x00);
static_assert(offsetof(DeviceStatusBlock, asioHalf) == 0x04);
static_assert(offsetof(DeviceStatusBlock, sampleRate) == 0x08);
static_assert(offsetof(DeviceStatusBlock, clientWatchdog) == 0x10);
static_assert(offsetof(DeviceStatusBlock, bufferCount) == 0x14);
static_assert(offsetof(DeviceStatusBlock, captureBits) == 0x28);
static_assert(offsetof(DeviceStatusBlock, playbackBits) == 0x2C);
static_assert(offsetof(DeviceStatusBlock, peak) == 0x40);
static_assert(offsetof(DeviceStatusBlock, panelTick) == 0x44);

// Where the status block lies in the device record's audio buffer, and that buffer's size.
inline constexpr ULONG STATUS_BLOCK_OFFSET = 0x30000;
inline constexpr ULONG AUDIO_BUFFER_SIZE = 0x30048;
static_assert(STATUS_BLOCK_OFFSET + sizeof(DeviceStatusBlock) == AUDIO_BUFFER_SIZE);

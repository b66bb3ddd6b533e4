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
    ULONG bufferSize;             // 0x00 samples per period
    ULONG asioHalf;               // 0x04 half of the ASIO buffers the last input period filled
    ULONG sampleRate;             // 0x08 Hz
    ULONG asioPeriod;             // 0x0C the last input period: see AsioPeriodWord below
    ULONG clientWatchdog;         // 0x10 the ASIO client writes 0 every period
    ULONG bufferCount;            // 0x14 playback transfers in flight
    ULONG asioPeriodsPerTransfer; // 0x18 the most input periods one IN completion can deliver (1..)
    UCHAR reserved1C[12];         // 0x1C 0
    ULONG captureBits;            // 0x28 16 at 96000 Hz, else 24
    ULONG playbackBits;           // 0x2C 24
    UCHAR reserved30[16];         // 0x30 0
    UCHAR peak[4];                // 0x40 playback L, playback R, capture L, capture R; 0..127
    ULONG panelTick;              // 0x44 the panel writes 1 on every meter tick
};
static_assert(sizeof(DeviceStatusBlock) == 72);
static_assert(offsetof(DeviceStatusBlock, bufferSize) == 0x00);
static_assert(offsetof(DeviceStatusBlock, asioHalf) == 0x04);
static_assert(offsetof(DeviceStatusBlock, sampleRate) == 0x08);
static_assert(offsetof(DeviceStatusBlock, asioPeriod) == 0x0C);
static_assert(offsetof(DeviceStatusBlock, clientWatchdog) == 0x10);
static_assert(offsetof(DeviceStatusBlock, asioPeriodsPerTransfer) == 0x18);
static_assert(offsetof(DeviceStatusBlock, bufferCount) == 0x14);
static_assert(offsetof(DeviceStatusBlock, captureBits) == 0x28);
static_assert(offsetof(DeviceStatusBlock, playbackBits) == 0x2C);
static_assert(offsetof(DeviceStatusBlock, peak) == 0x40);
static_assert(offsetof(DeviceStatusBlock, panelTick) == 0x44);

// asioPeriod tells an ASIO client every period the driver delivered, also when one IN completion
// delivers several and their signals of the (auto-reset) period event merge: bit 0 is the half of the
// ASIO input buffers the last period filled, bits 1..31 count the input periods delivered since the
// device started, modulo 2^31. The driver writes it with one store after the period's samples and
// before it signals the period event.
inline constexpr ULONG ASIO_PERIOD_COUNT_MASK = 0x7FFFFFFF;
inline constexpr ULONG AsioPeriodWord(ULONG count, ULONG half) {
    return ((count & ASIO_PERIOD_COUNT_MASK) << 1) | (half & 1);
}
inline constexpr ULONG AsioPeriodCount(ULONG word) {
    return word >> 1;
}
inline constexpr ULONG AsioPeriodHalf(ULONG word) {
    return word & 1;
}

// Where the status block lies in the device record's audio buffer, and that buffer's size.
inline constexpr ULONG STATUS_BLOCK_OFFSET = 0x30000;
inline constexpr ULONG AUDIO_BUFFER_SIZE = 0x30048;
static_assert(STATUS_BLOCK_OFFSET + sizeof(DeviceStatusBlock) == AUDIO_BUFFER_SIZE);

// A stereo wave format as a program asks for one, and the Kernel Streaming data format that carries it
// (a KSDATAFORMAT head followed by a WAVEFORMATEX, or its extensible form). User mode.
#pragma once

#include "platform/portcls/ks_types.h"

#include <cstdint>
#include <vector>

namespace audio {

inline constexpr unsigned kWaveChannels = 2;

struct WaveFormat {
    ULONG rate = 48000;      // Hz
    USHORT bits = 16;        // container: 16, 24 or 32
    USHORT validBits = 0;    // extensible: the significant bits (0: the container's)
    bool extensible = false; // WAVE_FORMAT_EXTENSIBLE with a PCM subformat; else WAVE_FORMAT_PCM
    ULONG frameBytes() const { return kWaveChannels * bits / 8; }
    USHORT significantBits() const { return extensible && validBits != 0 ? validBits : bits; }
};

// The data format of `format`: FormatSize bytes (64 + 18, or 64 + 40 extensible), specifier
// WAVEFORMATEX, the derived block alignment and byte rate, channel mask front left and right.
std::vector<std::uint8_t> KsWaveFormat(const WaveFormat& format);

// The stereo PCM wave format a data format carries (plain or extensible), or false.
bool ReadKsWaveFormat(const std::uint8_t* data, std::size_t bytes, WaveFormat* format);

} // namespace audio

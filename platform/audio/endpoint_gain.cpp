// The endpoint's controls applied to a stream's buffer (internal/endpoint_gain.h).
#include "platform/audio/internal/endpoint_gain.h"

#include "platform/audio/internal/endpoint_controls.h"

#include <cmath>
#include <cstdlib>

namespace platform::audio {
namespace {

std::int32_t Load(const std::uint8_t* at, unsigned bytes) {
    std::uint32_t v = 0;
    for (unsigned b = 0; b < bytes; ++b)
        v |= static_cast<std::uint32_t>(at[b]) << (32 - 8 * bytes + 8 * b);
    return static_cast<std::int32_t>(v);
}

void Store(std::int32_t sample, unsigned bytes, std::uint8_t* at) {
    for (unsigned b = 0; b < bytes; ++b)
        at[b] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(sample) >> (32 - 8 * bytes + 8 * b));
}

} // namespace

void ApplyEndpointControls(const std::u16string& id, unsigned sampleBytes, std::uint8_t* data, ULONG bytes) {
    float gain[kEndpointChannels];
    ChannelGains(id, gain);
    bool unity = true;
    for (UINT ch = 0; ch < kEndpointChannels; ++ch)
        unity = unity && gain[ch] == 1.0f;
    // The highest magnitude of each channel; |INT32_MIN| = 2^31 still fits. Turning it into 0..1 once
    // after the loop gives the same float as the highest of every sample's level, since the rounding
    // to float keeps the order.
    std::uint32_t top[kEndpointChannels] = {};
    const ULONG frame = sampleBytes * kEndpointChannels;
    for (ULONG at = 0; at + frame <= bytes; at += frame) {
        for (UINT ch = 0; ch < kEndpointChannels; ++ch) {
            std::uint8_t* p = data + at + ch * sampleBytes;
            std::int32_t s = Load(p, sampleBytes);
            if (!unity) {
                s = static_cast<std::int32_t>(std::lround(static_cast<double>(s) * gain[ch]));
                Store(s, sampleBytes, p);
            }
            const std::uint32_t magnitude =
                s < 0 ? 0u - static_cast<std::uint32_t>(s) : static_cast<std::uint32_t>(s);
            top[ch] = magnitude > top[ch] ? magnitude : top[ch];
        }
    }
    float peak[kEndpointChannels];
    for (UINT ch = 0; ch < kEndpointChannels; ++ch)
        peak[ch] = static_cast<float>(static_cast<double>(top[ch]) / 2147483648.0);
    AddPeaks(id, peak);
}

} // namespace platform::audio

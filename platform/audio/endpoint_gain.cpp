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
    bool unity = true;
    for (UINT ch = 0; ch < kEndpointChannels; ++ch) {
        gain[ch] = ChannelGain(id, ch);
        unity = unity && gain[ch] == 1.0f;
    }
    float peak[kEndpointChannels] = {};
    const ULONG frame = sampleBytes * kEndpointChannels;
    for (ULONG at = 0; at + frame <= bytes; at += frame) {
        for (UINT ch = 0; ch < kEndpointChannels; ++ch) {
            std::uint8_t* p = data + at + ch * sampleBytes;
            std::int32_t s = Load(p, sampleBytes);
            if (!unity) {
                s = static_cast<std::int32_t>(std::lround(static_cast<double>(s) * gain[ch]));
                Store(s, sampleBytes, p);
            }
            const float level = static_cast<float>(std::fabs(static_cast<double>(s)) / 2147483648.0);
            peak[ch] = level > peak[ch] ? level : peak[ch];
        }
    }
    for (UINT ch = 0; ch < kEndpointChannels; ++ch)
        AddPeak(id, ch, peak[ch]);
}

} // namespace platform::audio

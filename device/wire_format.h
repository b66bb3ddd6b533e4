// Audio on the VESKA-2's isochronous endpoints: interleaved stereo L,R, each sample 2 or 3 bytes
// little-endian (alternate 1 or 2). Inside the device a sample is a 32-bit signed value aligned to the
// most significant byte (the wire's 16 or 24 bits in the top bytes, the lower bytes zero), the same
// form the driver mixes in; packing to 16 bits keeps the top 16 bits.
#pragma once

#include <cstdint>

namespace vdev {

struct StereoFrame {
    std::int32_t left = 0;
    std::int32_t right = 0;
    friend bool operator==(const StereoFrame&, const StereoFrame&) = default;
};

inline constexpr std::uint32_t kChannelCount = 2;

constexpr std::uint32_t frameBytes(std::uint32_t bytesPerSample) {
    return kChannelCount * bytesPerSample;
}

// Audio frames the converters handle in USB frame `frame` (1 ms) at `rate` Hz: the rate's frames
// spread evenly over the milliseconds, so 44100 Hz gives 44 per ms and 45 in every tenth (441 per
// 10 ms), 48000 Hz 48 and 96000 Hz 96.
constexpr std::uint32_t framesInMs(std::uint32_t rate, std::uint64_t frame) {
    return static_cast<std::uint32_t>((rate * (frame + 1)) / 1000 - (rate * frame) / 1000);
}

// Decodes `count` frames of `bytesPerSample` (2 or 3 on the wire, 4 in a 32-bit file).
void unpackFrames(const std::uint8_t* wire, std::uint32_t count, std::uint32_t bytesPerSample,
                  StereoFrame* out);
// Encodes `count` frames to the wire, keeping the top 16 or 24 bits of each sample.
void packFrames(const StereoFrame* frames, std::uint32_t count, std::uint32_t bytesPerSample,
                std::uint8_t* wire);

} // namespace vdev

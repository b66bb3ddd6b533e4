/*
 * Converts stereo frames between packed little-endian bytes and top-aligned 32-bit samples, both
 * directions stepping through the frames alike and leaving each sample to a helper.
 */
#include "device/wire_format.h"

namespace vdev {
namespace {

// bytes must be 1 to 4: with 0 the final shift would be by 32 bits, which C++ leaves undefined.
std::int32_t decodeSample(const std::uint8_t* p, std::uint32_t bytes) {
    std::uint32_t v = 0;
    for (std::uint32_t i = 0; i < bytes; ++i) {
        v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    }
    // The shift moves the wire's sign bit to bit 31, so no sign extension is needed: bytes 00 80
    // give 0x8000, then 0x80000000.
    return static_cast<std::int32_t>(v << (8 * (4 - bytes)));
}

void encodeSample(std::int32_t sample, std::uint32_t bytes, std::uint8_t* p) {
    // The low bits are cut, not rounded: 0x12345678 in 2 bytes becomes 0x1234, stored as 34 12.
    const std::uint32_t v = static_cast<std::uint32_t>(sample) >> (8 * (4 - bytes));
    for (std::uint32_t i = 0; i < bytes; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

} // namespace

void unpackFrames(const std::uint8_t* wire, std::uint32_t count, std::uint32_t bytesPerSample,
                  StereoFrame* out) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* f = wire + i * frameBytes(bytesPerSample);
        out[i].left = decodeSample(f, bytesPerSample);
        out[i].right = decodeSample(f + bytesPerSample, bytesPerSample);
    }
}

void packFrames(const StereoFrame* frames, std::uint32_t count, std::uint32_t bytesPerSample,
                std::uint8_t* wire) {
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t* f = wire + i * frameBytes(bytesPerSample);
        encodeSample(frames[i].left, bytesPerSample, f);
        encodeSample(frames[i].right, bytesPerSample, f + bytesPerSample);
    }
}

} // namespace vdev

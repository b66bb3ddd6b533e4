// Stereo PCM WAV files of what the device played: 32-bit samples aligned to the most significant byte
// written as 24 or 32 bits per sample. The file is a 44-byte header (RIFF, "fmt ", "data") and the
// frames; its RIFF and data sizes are 32-bit fields, so one file holds at most wavFrameLimit(bits)
// frames (the RIFF size 36 + data bytes stays at or under 0xFFFFFFFF, just under 4 GiB). Sizes are
// computed in 64 bits and a writer stops at that limit instead of wrapping.
#pragma once

#include "device/wire_format.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace vdev {

inline constexpr std::uint32_t kWavHeaderBytes = 44;
inline constexpr std::uint64_t kWavMaxRiffBytes = 0xFFFFFFFFu; // the RIFF size field's largest value

// Bytes of one stereo frame of `bits` (24 or 32) per sample.
constexpr std::uint32_t wavBlockAlign(std::uint32_t bits) {
    return kChannelCount * (bits / 8);
}
// The most frames one file of `bits` (24 or 32) per sample holds.
constexpr std::uint64_t wavFrameLimit(std::uint32_t bits) {
    return (kWavMaxRiffBytes - (kWavHeaderBytes - 8)) / wavBlockAlign(bits);
}
// The header of a file of `frames` frames (at most wavFrameLimit(bits)) at `rate` Hz.
std::array<std::uint8_t, kWavHeaderBytes> wavHeader(std::uint64_t frames, std::uint32_t rate,
                                                    std::uint32_t bits);

// Writes a WAV file as the frames come: a header for no frames first, the frames appended, the sizes and
// the rate written into the header at close.
class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter() { close(0); } // a writer left open gets a header without a rate
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates (or truncates) the file. False when bits is neither 24 nor 32 or the file cannot be
    // written. frameLimit: the most frames it takes (0: wavFrameLimit(bits)).
    bool open(const std::string& path, std::uint32_t bits, std::uint64_t frameLimit = 0);
    // Appends frames up to the limit; answers how many were taken. What does not fit is refused, and
    // full() is true from then on.
    std::uint64_t append(const StereoFrame* frames, std::uint64_t count);
    // Writes the header for the frames taken at `rate` Hz and closes; false when any write failed.
    bool close(std::uint32_t rate);

    bool isOpen() const { return file_.is_open(); }
    std::uint64_t frames() const { return frames_; }
    bool full() const { return full_; }
    bool failed() const { return failed_; }

private:
    std::ofstream file_;
    std::uint32_t bits_ = 0;
    std::uint64_t limit_ = 0;
    std::uint64_t frames_ = 0;
    bool full_ = false;
    bool failed_ = false;
    std::vector<std::uint8_t> packed_; // one batch on its way to the file
};

// The whole file at once. False when bits is neither 24 nor 32, the frames do not fit one file, or the
// file cannot be written.
bool writeWavFile(const std::string& path, const std::vector<StereoFrame>& frames, std::uint32_t rate,
                  std::uint32_t bits);

} // namespace vdev

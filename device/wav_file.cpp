/*
 * Writes stereo frames to a PCM WAV file of 24 or 32 bits, in one go or piece by piece. The data
 * size is known only at the end, so opening writes a header for zero frames, appending adds packed
 * audio behind it, and closing goes back to overwrite the header with the real size and rate.
 * Frames beyond the limit are left out, and a failed write is remembered until closing reports it.
 */
#include "device/wav_file.h"

#include <algorithm>

namespace vdev {
namespace {

constexpr std::uint16_t kWavFormatPcm = 1;
constexpr std::uint64_t kBatchFrames = 4096; // frames packed per write

bool validBits(std::uint32_t bits) {
    return bits == 24 || bits == 32;
}

// Puts fields low byte first, as WAV requires, whatever the host's byte order: put16(0x1234)
// stores 34 then 12. Nothing checks at against the end of the array, so the fields must add up to
// kWavHeaderBytes.
struct HeaderOut {
    std::array<std::uint8_t, kWavHeaderBytes>& bytes;
    std::size_t at = 0;
    void put16(std::uint32_t v) {
        bytes[at++] = static_cast<std::uint8_t>(v);
        bytes[at++] = static_cast<std::uint8_t>(v >> 8);
    }
    void put32(std::uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    }
    void tag(const char (&t)[5]) {
        for (int i = 0; i < 4; ++i) {
            bytes[at++] = static_cast<std::uint8_t>(t[i]);
        }
    }
};

} // namespace

std::array<std::uint8_t, kWavHeaderBytes> wavHeader(std::uint64_t frames, std::uint32_t rate,
                                                    std::uint32_t bits) {
    const std::uint32_t blockAlign = wavBlockAlign(bits);
    const std::uint64_t dataBytes = std::min(frames, wavFrameLimit(bits)) * blockAlign;
    std::array<std::uint8_t, kWavHeaderBytes> bytes{};
    HeaderOut out{bytes};
    out.tag("RIFF");
    // The RIFF size leaves out the tag and this field, 8 bytes together.
    out.put32(static_cast<std::uint32_t>(kWavHeaderBytes - 8 + dataBytes));
    out.tag("WAVE");
    out.tag("fmt ");
    out.put32(16);
    out.put16(kWavFormatPcm);
    out.put16(kChannelCount);
    out.put32(rate);
    out.put32(rate * blockAlign);
    out.put16(blockAlign);
    out.put16(bits);
    out.tag("data");
    out.put32(static_cast<std::uint32_t>(dataBytes));
    return bytes;
}

bool WavWriter::open(const std::string& path, std::uint32_t bits, std::uint64_t frameLimit) {
    close(0);
    if (!validBits(bits)) {
        return false;
    }
    bits_ = bits;
    limit_ = frameLimit == 0 ? wavFrameLimit(bits) : std::min(frameLimit, wavFrameLimit(bits));
    frames_ = 0;
    full_ = false;
    failed_ = false;
    file_.open(path, std::ios::binary | std::ios::trunc);
    const auto header = wavHeader(0, 0, bits);
    file_.write(reinterpret_cast<const char*>(header.data()), header.size());
    if (!file_) {
        file_.close();
        return false;
    }
    return true;
}

std::uint64_t WavWriter::append(const StereoFrame* frames, std::uint64_t count) {
    if (!file_.is_open()) {
        return 0;
    }
    // The subtraction cannot wrap, because frames_ never grows past limit_. With limit_ 100 and
    // frames_ 90, a count of 15 takes 10 and sets full_.
    const std::uint64_t taken = std::min(count, limit_ - frames_);
    full_ = full_ || taken < count;
    const std::uint32_t bytes = bits_ / 8;
    for (std::uint64_t done = 0; done < taken;) {
        const auto n = static_cast<std::uint32_t>(std::min(kBatchFrames, taken - done));
        packed_.resize(static_cast<std::size_t>(n) * wavBlockAlign(bits_));
        packFrames(frames + done, n, bytes, packed_.data());
        file_.write(reinterpret_cast<const char*>(packed_.data()),
                    static_cast<std::streamsize>(packed_.size()));
        done += n;
    }
    frames_ += taken;
    failed_ = failed_ || !file_;
    return taken;
}

bool WavWriter::close(std::uint32_t rate) {
    if (!file_.is_open()) {
        return !failed_;
    }
    const auto header = wavHeader(frames_, rate, bits_);
    file_.seekp(0);
    file_.write(reinterpret_cast<const char*>(header.data()), header.size());
    file_.close();
    // The stream's fail state outlasts its close(), so this also catches a failed seek or header
    // write.
    failed_ = failed_ || file_.fail();
    return !failed_;
}

bool writeWavFile(const std::string& path, const std::vector<StereoFrame>& frames, std::uint32_t rate,
                  std::uint32_t bits) {
    WavWriter writer;
    return writer.open(path, bits) && writer.append(frames.data(), frames.size()) == frames.size() &&
           writer.close(rate);
}

} // namespace vdev

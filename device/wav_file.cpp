#include "device/wav_file.h"

#include <fstream>

namespace vdev {
namespace {

constexpr std::uint16_t kWavFormatPcm = 1;

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

void putTag(std::vector<std::uint8_t>& out, const char (&tag)[5]) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(tag[i]));
    }
}

} // namespace

bool writeWavFile(const std::string& path, const std::vector<StereoFrame>& frames, std::uint32_t rate,
                  std::uint32_t bits) {
    bool ok = false;
    if (bits == 24 || bits == 32) {
        const std::uint32_t bytes = bits / 8;
        const std::uint32_t blockAlign = kChannelCount * bytes;
        const std::uint32_t dataBytes = static_cast<std::uint32_t>(frames.size()) * blockAlign;
        std::vector<std::uint8_t> out;
        out.reserve(44 + dataBytes);
        putTag(out, "RIFF");
        put32(out, 36 + dataBytes);
        putTag(out, "WAVE");
        putTag(out, "fmt ");
        put32(out, 16);
        put16(out, kWavFormatPcm);
        put16(out, kChannelCount);
        put32(out, rate);
        put32(out, rate * blockAlign);
        put16(out, blockAlign);
        put16(out, bits);
        putTag(out, "data");
        put32(out, dataBytes);
        out.resize(44 + dataBytes);
        packFrames(frames.data(), static_cast<std::uint32_t>(frames.size()), bytes, out.data() + 44);
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
        ok = static_cast<bool>(file);
    }
    return ok;
}

} // namespace vdev

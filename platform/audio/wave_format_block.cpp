// Wave formats as data formats (wave_format_block.h).
#include "platform/audio/wave_format_block.h"

#include "platform/portcls/ks_guids.h"

#include <cstring>

namespace audio {

// Converts between WaveFormat and the byte block that Kernel Streaming exchanges, a KSDATAFORMAT
// head with a wave structure directly behind it. Writing derives the frame size and byte rate from
// rate and container bits, so 48000 Hz at 16 bits gives 4 bytes a frame and 192000 a second.
// Reading checks sizes before each copy and fills the caller's format only once all tests have
// passed. Both directions handle stereo PCM alone.
std::vector<std::uint8_t> KsWaveFormat(const WaveFormat& f) {
    const std::size_t waveBytes = f.extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX);
    std::vector<std::uint8_t> block(sizeof(KSDATAFORMAT) + waveBytes, 0);
    KSDATAFORMAT head{};
    head.FormatSize = static_cast<ULONG>(block.size());
    head.SampleSize = f.frameBytes();
    head.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    head.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    head.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEXTENSIBLE wave{};
    wave.Format.wFormatTag = f.extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
    wave.Format.nChannels = kWaveChannels;
    wave.Format.nSamplesPerSec = f.rate;
    wave.Format.nBlockAlign = static_cast<USHORT>(f.frameBytes());
    wave.Format.nAvgBytesPerSec = f.rate * f.frameBytes();
    wave.Format.wBitsPerSample = f.bits;
    if (f.extensible) {
        // cbSize counts only the bytes beyond WAVEFORMATEX: 40 - 18 = 22.
        wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        wave.Samples.wValidBitsPerSample = f.significantBits();
        wave.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
        wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    }
    std::memcpy(block.data(), &head, sizeof head);
    // Copies just the first 18 bytes for a plain format, since WAVEFORMATEXTENSIBLE begins with a
    // WAVEFORMATEX.
    std::memcpy(block.data() + sizeof head, &wave, waveBytes);
    return block;
}

bool ReadKsWaveFormat(const std::uint8_t* data, std::size_t bytes, WaveFormat* format) {
    KSDATAFORMAT head{};
    WAVEFORMATEXTENSIBLE wave{};
    // Needs at least 64 + 18 bytes, so an empty answer is refused before data is touched.
    if (bytes < sizeof head + sizeof(WAVEFORMATEX))
        return false;
    std::memcpy(&head, data, sizeof head);
    if (head.FormatSize > bytes || head.MajorFormat != KSDATAFORMAT_TYPE_AUDIO ||
        head.Specifier != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)
        return false;
    // Only the plain part is read at first, because its tag decides whether the longer form should
    // be there; the full copy waits for the size check.
    std::memcpy(&wave, data + sizeof head, sizeof(WAVEFORMATEX));
    const bool extensible = wave.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    if (extensible) {
        if (head.FormatSize < sizeof head + sizeof wave)
            return false;
        std::memcpy(&wave, data + sizeof head, sizeof wave);
        if (wave.SubFormat != KSDATAFORMAT_SUBTYPE_PCM)
            return false;
    } else if (wave.Format.wFormatTag != WAVE_FORMAT_PCM) {
        return false;
    }
    if (wave.Format.nChannels != kWaveChannels)
        return false;
    format->rate = wave.Format.nSamplesPerSec;
    format->bits = wave.Format.wBitsPerSample;
    format->extensible = extensible;
    // Zero marks a plain format, for which significantBits() falls back to the container's bits.
    format->validBits = extensible ? wave.Samples.wValidBitsPerSample : 0;
    return true;
}

} // namespace audio

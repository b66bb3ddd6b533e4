// Data formats and ranges as the tests build them: a stream format by its fields (the derived block
// align and byte rate unless given), and a client's audio data range.
#pragma once

#include "platform/portcls/portcls.h"
#include "wdmdriver/wave_format_rules.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace wdmtest {

struct FormatSpec {
    USHORT subtypeTag = WAVE_FORMAT_PCM; // the subformat's wave format tag
    USHORT waveTag = WAVE_FORMAT_PCM;
    USHORT channels = 2;
    ULONG rate = 48000;
    USHORT bits = 16;        // the container
    USHORT validBits = 0;    // extensible: 0 = the container
    int blockAlign = -1;     // -1: channels x bits / 8
    long long avgBytes = -1; // -1: rate x block align
    GUID extSubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    GUID specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    GUID major = KSDATAFORMAT_TYPE_AUDIO;
    int trim = 0; // bytes taken off FormatSize
};

// A KSDATAFORMAT followed by the wave format (extensible when waveTag or subtypeTag asks for it), in a
// buffer of exactly FormatSize bytes.
inline std::vector<std::uint8_t> MakeFormat(const FormatSpec& f) {
    const bool dsound = f.specifier == KSDATAFORMAT_SPECIFIER_DSOUND;
    const size_t waveAt = sizeof(KSDATAFORMAT) + (dsound ? offsetof(KSDSOUND_BUFFERDESC, WaveFormatEx) : 0);
    WAVEFORMATEXTENSIBLE w{};
    w.Format.wFormatTag = f.waveTag;
    w.Format.nChannels = f.channels;
    w.Format.nSamplesPerSec = f.rate;
    w.Format.wBitsPerSample = f.bits;
    const int align = f.blockAlign >= 0 ? f.blockAlign : f.channels * f.bits / 8;
    w.Format.nBlockAlign = static_cast<USHORT>(align);
    w.Format.nAvgBytesPerSec =
        static_cast<ULONG>(f.avgBytes >= 0 ? f.avgBytes : static_cast<long long>(f.rate) * align);
    const bool extensible = f.waveTag == WAVE_FORMAT_EXTENSIBLE || f.subtypeTag == WAVE_FORMAT_EXTENSIBLE;
    w.Format.cbSize = extensible ? 22 : 0;
    w.Samples.wValidBitsPerSample = f.validBits != 0 ? f.validBits : f.bits;
    w.dwChannelMask = 3;
    w.SubFormat = f.extSubFormat;
    const size_t size = waveAt + (extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX)) - f.trim;
    std::vector<std::uint8_t> bytes(size);
    KSDATAFORMAT head{};
    head.FormatSize = static_cast<ULONG>(size);
    head.MajorFormat = f.major;
    head.SubFormat = KsWaveFormatSubtype(f.subtypeTag);
    head.Specifier = f.specifier;
    std::memcpy(bytes.data(), &head, sizeof head);
    std::memcpy(bytes.data() + waveAt, &w, std::min(sizeof w, size - waveAt));
    return bytes;
}

inline const KSDATAFORMAT* AsFormat(const std::vector<std::uint8_t>& bytes) {
    return reinterpret_cast<const KSDATAFORMAT*>(bytes.data());
}

inline KSDATARANGE_AUDIO ClientRange(ULONG minRate, ULONG maxRate, ULONG minBits, ULONG maxBits,
                                     ULONG channels = 2) {
    KSDATARANGE_AUDIO r{};
    r.DataRange.FormatSize = sizeof r;
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    r.MaximumChannels = channels;
    r.MinimumBitsPerSample = minBits;
    r.MaximumBitsPerSample = maxBits;
    r.MinimumSampleFrequency = minRate;
    r.MaximumSampleFrequency = maxRate;
    return r;
}

// The filter's own PCM range on its streaming pins.
inline KSDATARANGE_AUDIO OwnRange() {
    return ClientRange(44100, 96000, 16, 32);
}

inline FormatSpec Pcm(ULONG rate, USHORT bits) {
    FormatSpec f;
    f.rate = rate;
    f.bits = bits;
    return f;
}

inline FormatSpec Extensible(ULONG rate, USHORT bits, USHORT valid = 0) {
    FormatSpec f = Pcm(rate, bits);
    f.waveTag = WAVE_FORMAT_EXTENSIBLE;
    f.validBits = valid;
    return f;
}

template <class Change>
FormatSpec With(FormatSpec f, Change change) {
    change(f);
    return f;
}

} // namespace wdmtest

// The wave filter's format rules (wave_format_rules.h).
#include "wdmdriver/wave_format_rules.h"

#include "platform/portcls/ks_guids.h"
#include "wdmdriver/filter_pins.h"

#include <cstring>

namespace {

// Checks stream formats and proposes one for a client's range. ValidateFormat finds the wave
// format through LocateWaveFormat, then picks the PCM, extensible or compressed rules by subformat
// and tag. IntersectWaveRange works separately: it refuses ranges it cannot serve, settles bits
// and channels, and only then builds the result. Both rely on IsWaveRate, so the rate table
// decides what is accepted and what is proposed.
inline constexpr ULONG CAPTURE_HIGH_RATE = 96000; // the capture pin carries at most 16 bits here
inline constexpr ULONG CAPTURE_HIGH_RATE_BITS = 16;
inline constexpr ULONG LEAST_BITS = 16;
inline constexpr ULONG MOST_BITS = 32;

// A bound of 0 is open on that side: low 44100 and high 0 admit 96000.
bool Contains(ULONG low, ULONG high, ULONG value) {
    return (low == 0 || value >= low) && (high == 0 || value <= high);
}

// Channels, rate, block align and average bytes of a PCM stream with containers of `container` bits.
bool StreamGeometryIs(const WAVEFORMATEX& w, ULONG container) {
    // For 24-bit containers this is 2 * 24 / 8 = 6 bytes, so at 48000 Hz the average must be
    // 288000 bytes per second.
    const ULONG blockAlign = WAVE_CHANNELS * container / 8;
    return w.nChannels == WAVE_CHANNELS && IsWaveRate(w.nSamplesPerSec) && w.nBlockAlign == blockAlign &&
           w.nAvgBytesPerSec == w.nSamplesPerSec * blockAlign;
}

bool PcmRules(const WAVEFORMATEX& w) {
    return (w.wBitsPerSample == 16 || w.wBitsPerSample == 24) && StreamGeometryIs(w, w.wBitsPerSample);
}

// The whole extensible record is copied, so the caller must first know that it fits inside the
// declared FormatSize.
bool ExtensibleRules(const WAVEFORMATEX* w) {
    WAVEFORMATEXTENSIBLE x;
    std::memcpy(&x, w, sizeof x); // packed record: read it whole
    const ULONG container = x.Format.wBitsPerSample;
    const ULONG valid = x.Samples.wValidBitsPerSample;
    return x.SubFormat == KSDATAFORMAT_SUBTYPE_PCM &&
           (container == 16 || container == 24 || container == 32) && valid >= LEAST_BITS &&
           valid <= container && StreamGeometryIs(x.Format, container);
}

// Block align and average bytes are not compared here, unlike in the PCM rules.
bool CompressedRules(const WAVEFORMATEX& w) {
    // Only the device's rates: usbdriver's rate setter takes no other.
    return w.nChannels <= WAVE_CHANNELS && w.wBitsPerSample >= 16 && w.wBitsPerSample <= 24 &&
           IsWaveRate(w.nSamplesPerSec);
}

} // namespace

bool IsWaveRate(ULONG rate) {
    for (ULONG r : WAVE_RATES)
        if (r == rate)
            return true;
    return false;
}

const WAVEFORMATEX* LocateWaveFormat(const KSDATAFORMAT* format, bool* extensible) {
    *extensible = false;
    if (format == nullptr || format->FormatSize < sizeof(KSDATAFORMAT) ||
        format->MajorFormat != KSDATAFORMAT_TYPE_AUDIO)
        return nullptr;
    SIZE_T offset = 0;
    if (format->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)
        offset = sizeof(KSDATAFORMAT);
    else if (format->Specifier == KSDATAFORMAT_SPECIFIER_DSOUND)
        offset = sizeof(KSDATAFORMAT) + offsetof(KSDSOUND_BUFFERDESC, WaveFormatEx);
    else
        return nullptr;
    // With a 64-byte head and an 18-byte wave format, the WAVEFORMATEX specifier needs at least 82
    // bytes, and 104 for the extensible flag. The DSOUND specifier needs 8 more in each case.
    if (format->FormatSize < offset + sizeof(WAVEFORMATEX))
        return nullptr;
    *extensible = format->FormatSize >= offset + sizeof(WAVEFORMATEXTENSIBLE);
    return reinterpret_cast<const WAVEFORMATEX*>(reinterpret_cast<const UCHAR*>(format) + offset);
}

NTSTATUS ValidateFormat(const KSDATAFORMAT* format) {
    bool extensibleFits = false;
    const WAVEFORMATEX* wave = LocateWaveFormat(format, &extensibleFits);
    USHORT subtypeTag = 0;
    if (wave == nullptr || !KsWaveFormatTagOf(format->SubFormat, &subtypeTag))
        return STATUS_INVALID_PARAMETER;
    WAVEFORMATEX w;
    std::memcpy(&w, wave, sizeof w);
    bool ok = false;
    // Plain PCM needs both the subformat and the wave tag to say so. A PCM subformat with an
    // extensible tag goes to the extensible rules, while the compressed formats are chosen by
    // subformat alone.
    if (subtypeTag == WAVE_FORMAT_PCM && w.wFormatTag == WAVE_FORMAT_PCM)
        ok = PcmRules(w);
    else if ((subtypeTag == WAVE_FORMAT_PCM && w.wFormatTag == WAVE_FORMAT_EXTENSIBLE) ||
             subtypeTag == WAVE_FORMAT_EXTENSIBLE)
        ok = extensibleFits && ExtensibleRules(wave);
    else if (subtypeTag == WAVE_FORMAT_DOLBY_AC3_SPDIF || subtypeTag == WAVE_FORMAT_WMA_SPDIF)
        ok = CompressedRules(w);
    return ok ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS IntersectWaveRange(ULONG pin, const KSDATARANGE* clientRange, const KSDATARANGE* ownRange,
                            ULONG deviceRate, ULONG outputBufferLength, PVOID resultantFormat,
                            PULONG resultantFormatLength) {
    // A zero length is a size query and must be answered before the too-small test, which would
    // also catch it.
    if (outputBufferLength == 0) {
        *resultantFormatLength = sizeof(WaveIntersectionResult);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (outputBufferLength < sizeof(WaveIntersectionResult))
        return STATUS_BUFFER_TOO_SMALL;
    // Both ranges are read as audio ranges below, so their declared sizes are tested before the
    // casts.
    if (clientRange->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
        ownRange->FormatSize < sizeof(KSDATARANGE_AUDIO))
        return STATUS_NO_MATCH;
    const auto* client = reinterpret_cast<const KSDATARANGE_AUDIO*>(clientRange);
    const auto* own = reinterpret_cast<const KSDATARANGE_AUDIO*>(ownRange);
    const bool capture = pin == WAVE_PIN_CAPTURE;
    // Only a bound of exactly 96000 counts here. A range from 44100 with an open maximum passes,
    // and is held to 16 bits further down if the device runs at 96000.
    if (capture &&
        (client->MaximumSampleFrequency == CAPTURE_HIGH_RATE ||
         client->MinimumSampleFrequency == CAPTURE_HIGH_RATE) &&
        (client->MaximumBitsPerSample > CAPTURE_HIGH_RATE_BITS ||
         client->MinimumBitsPerSample > CAPTURE_HIGH_RATE_BITS))
        return STATUS_NO_MATCH;
    if (client->MaximumChannels != WAVE_CHANNELS || client->MinimumBitsPerSample == MOST_BITS ||
        client->MaximumBitsPerSample == MOST_BITS || client->MinimumBitsPerSample < LEAST_BITS ||
        client->MaximumBitsPerSample > MOST_BITS ||
        (client->MaximumSampleFrequency != 0 && !IsWaveRate(client->MaximumSampleFrequency)))
        return STATUS_NO_MATCH;
    // The proposal carries the rate the device runs at: it must be one, and inside the client's bounds.
    if (!IsWaveRate(deviceRate) ||
        !Contains(client->MinimumSampleFrequency, client->MaximumSampleFrequency, deviceRate))
        return STATUS_NO_MATCH;

    // A client maximum of 24 against the filter's 32 gives 24 valid bits.
    ULONG validBits = client->MaximumBitsPerSample < own->MaximumBitsPerSample ? client->MaximumBitsPerSample
                                                                               : own->MaximumBitsPerSample;
    if (capture && deviceRate == CAPTURE_HIGH_RATE && validBits > CAPTURE_HIGH_RATE_BITS)
        validBits = CAPTURE_HIGH_RATE_BITS;
    // This catches a minimum the result cannot meet. On capture at 96000 Hz, an open-ended range
    // of 20 to 24 bits has been cut to 16, which is below 20, so there is no match.
    if (validBits < client->MinimumBitsPerSample || validBits < LEAST_BITS)
        return STATUS_NO_MATCH;
    ULONG channels =
        client->MaximumChannels < own->MaximumChannels ? client->MaximumChannels : own->MaximumChannels;
    if (channels > WAVE_CHANNELS || capture)
        channels = WAVE_CHANNELS;
    // Anything above 16 bits is proposed in 32-bit containers: 24 valid bits in stereo give a
    // block align of 8 bytes, and 384000 bytes per second at 48000 Hz.
    const ULONG container = validBits > 16 ? 32 : validBits;
    const ULONG blockAlign = container / 8 * channels;

    WaveIntersectionResult r;
    // The filter's own range serves as the template for the head. Members not assigned below keep
    // its values.
    std::memcpy(&r.DataFormat, ownRange, sizeof r.DataFormat);
    r.DataFormat.FormatSize = sizeof r;
    r.DataFormat.SampleSize = blockAlign;
    r.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    r.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    r.WaveFormat.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    r.WaveFormat.Format.nChannels = static_cast<USHORT>(channels);
    r.WaveFormat.Format.nSamplesPerSec = deviceRate;
    r.WaveFormat.Format.nAvgBytesPerSec = blockAlign * deviceRate;
    r.WaveFormat.Format.nBlockAlign = static_cast<USHORT>(blockAlign);
    r.WaveFormat.Format.wBitsPerSample = static_cast<USHORT>(container);
    // The extra size counts only what follows the basic wave format: 40 - 18 = 22 bytes.
    r.WaveFormat.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    r.WaveFormat.Samples.wValidBitsPerSample = static_cast<USHORT>(validBits);
    r.WaveFormat.dwChannelMask = WAVE_CHANNEL_MASK;
    r.WaveFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    // The caller's buffer is written only here, after all checks have passed, so a refused range
    // leaves it untouched.
    std::memcpy(resultantFormat, &r, sizeof r);
    *resultantFormatLength = sizeof r;
    return STATUS_SUCCESS;
}

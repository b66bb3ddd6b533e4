// The wave filter's format rules: where a data format's wave format lies, which formats a stream
// accepts (ValidateFormat), and the format the filter proposes for a client's data range
// (IntersectWaveRange). Pure functions of their arguments, callable at any IRQL; a format is read only
// inside the FormatSize bytes it declares, which the caller guarantees are readable.
//
// Accepted stream formats (2 channels, 44100, 48000 or 96000 Hz, block align = channels x container
// bytes, average bytes per second = rate x block align):
//   WAVE_FORMAT_PCM         containers of 16 or 24 bits
//   WAVE_FORMAT_EXTENSIBLE  subformat PCM, containers of 16, 24 or 32 bits, 16 <= valid bits <= container
//   AC-3 / WMA Pro over S/PDIF (tags 0x92, 0x164, by subformat): at most 2 channels, 16 to 24 bits,
//                           44100, 48000 or 96000 Hz
// Every other format is refused with STATUS_INVALID_PARAMETER.
#pragma once

#include "platform/kernel/nt_types.h"
#include "platform/portcls/ks_types.h"
#include "platform/portcls/wave_format.h"

// The device's rates, in the order of usbdriver's rate table (Hz).
inline constexpr ULONG WAVE_RATES[] = {44100, 48000, 96000};
inline constexpr ULONG WAVE_CHANNELS = 2;
inline constexpr ULONG WAVE_CHANNEL_MASK = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT; // 3

// Compressed formats passed through to S/PDIF, by wave format tag.
inline constexpr USHORT WAVE_FORMAT_DOLBY_AC3_SPDIF = 0x0092;
inline constexpr USHORT WAVE_FORMAT_WMA_SPDIF = 0x0164;

// The intersection's result: a format head followed by an extensible wave format (104 bytes).
struct WaveIntersectionResult {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormat;
};
static_assert(sizeof(WaveIntersectionResult) == 104);

bool IsWaveRate(ULONG rate);

// The wave format inside format: after the head for the WAVEFORMATEX specifier, at offset 8 of the
// DirectSound buffer description for the DSOUND specifier; null for another major format or specifier
// or when FormatSize does not cover the wave format. *extensible: FormatSize also covers a whole
// WAVEFORMATEXTENSIBLE there.
const WAVEFORMATEX* LocateWaveFormat(const KSDATAFORMAT* format, bool* extensible);

// STATUS_SUCCESS for a format a stream accepts (see above), else STATUS_INVALID_PARAMETER.
NTSTATUS ValidateFormat(const KSDATAFORMAT* format);

// The format proposed on pin for a client's range, with the device running at deviceRate:
//   outputBufferLength 0: *resultLength 104, STATUS_BUFFER_OVERFLOW; below 104: STATUS_BUFFER_TOO_SMALL
//   STATUS_NO_MATCH for a range the filter cannot serve: an audio range too short, not 2 channels, a
//     32-bit bound, bits outside 16..32, a maximum rate other than the device's rates (or 0); on the
//     capture pin a range touching 96000 Hz that allows more than 16 bits; a device rate that is not
//     one of its rates or lies outside the client's bounds (0: unbounded); no valid bits left inside
//     the client's bounds
//   otherwise an extensible PCM format at deviceRate with the smaller of both ranges' maximum bits as
//     valid bits (at most 16 on the capture pin at 96000 Hz) in a 16 or 32-bit container, 2 channels,
//     *resultLength 104, STATUS_SUCCESS
NTSTATUS IntersectWaveRange(ULONG pin, const KSDATARANGE* clientRange, const KSDATARANGE* ownRange,
                            ULONG deviceRate, ULONG outputBufferLength, PVOID resultantFormat,
                            PULONG resultantFormatLength);

// Kernel Streaming records that Port Class and its miniports exchange: data formats and data ranges
// (a range has a format's head), the audio data range, stream states, allocator framing, the pin's data
// flow and communication, identifiers of interfaces and mediums, and the DirectSound buffer
// description a format may carry. The Kernel Streaming front end defines the records of its own
// requests; an event entry is its record and opaque here.
#pragma once

#include "platform/kernel/nt_types.h"
#include "platform/kernel/pool.h"
#include "platform/portcls/wave_format.h"

// ---- data formats and ranges ---------------------------------------------------------------------
// A format (or range) head; the format's own record follows it inside FormatSize bytes.
struct KSDATAFORMAT {
    ULONG FormatSize; // bytes of the whole format, this head included
    ULONG Flags;
    ULONG SampleSize;
    ULONG Reserved;
    GUID MajorFormat;
    GUID SubFormat;
    GUID Specifier;
};
using PKSDATAFORMAT = KSDATAFORMAT*;
using KSDATARANGE = KSDATAFORMAT;
using PKSDATARANGE = KSDATARANGE*;
static_assert(sizeof(KSDATAFORMAT) == 64);
static_assert(offsetof(KSDATAFORMAT, MajorFormat) == 16);

struct KSDATARANGE_AUDIO {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency; // Hz
    ULONG MaximumSampleFrequency; // Hz
};
using PKSDATARANGE_AUDIO = KSDATARANGE_AUDIO*;
static_assert(sizeof(KSDATARANGE_AUDIO) == 84);

// The DirectSound form of an audio format: after the format head, this record with the wave format
// at offset 8.
struct KSDSOUND_BUFFERDESC {
    ULONG Flags;
    ULONG Control;
    WAVEFORMATEX WaveFormatEx;
};
static_assert(offsetof(KSDSOUND_BUFFERDESC, WaveFormatEx) == 8);

// ---- streams ------------------------------------------------------------------------------------
enum KSSTATE : LONG {
    KSSTATE_STOP = 0,
    KSSTATE_ACQUIRE = 1,
    KSSTATE_PAUSE = 2,
    KSSTATE_RUN = 3,
};
using PKSSTATE = KSSTATE*;

inline constexpr ULONG KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY = 0x00000002;
inline constexpr ULONG KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY = 0x80000000;
inline constexpr ULONG FILE_LONG_ALIGNMENT = 3; // an alignment mask: 4-byte boundaries

struct KSALLOCATOR_FRAMING {
    ULONG RequirementsFlags; // KSALLOCATOR_REQUIREMENTF_...
    POOL_TYPE PoolType;
    ULONG Frames;
    ULONG FrameSize; // bytes
    ULONG FileAlignment;
    ULONG Reserved;
};
using PKSALLOCATOR_FRAMING = KSALLOCATOR_FRAMING*;
static_assert(sizeof(KSALLOCATOR_FRAMING) == 24);

// ---- pins ---------------------------------------------------------------------------------------
enum KSPIN_DATAFLOW : LONG {
    KSPIN_DATAFLOW_IN = 1,
    KSPIN_DATAFLOW_OUT = 2,
};

enum KSPIN_COMMUNICATION : LONG {
    KSPIN_COMMUNICATION_NONE = 0, // a bridge pin: no stream is created on it
    KSPIN_COMMUNICATION_SINK = 1, // a client creates streams on it
};

// A (set, id, flags) triple naming an interface or a medium of a pin.
struct KSIDENTIFIER {
    GUID Set;
    ULONG Id;
    ULONG Flags;
};
using KSPIN_INTERFACE = KSIDENTIFIER;
using KSPIN_MEDIUM = KSIDENTIFIER;

// ---- events ---------------------------------------------------------------------------------------
struct KSEVENT_ENTRY;
using PKSEVENT_ENTRY = KSEVENT_ENTRY*;

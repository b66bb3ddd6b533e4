// StreamKind: the stream kinds of the engine. MME and MMEDOLBY play from wdmdriver's render rings, MME
// also captures into wdmdriver's capture buffer and ring; ASIO plays from the engine's ASIO output ring
// and captures straight into the host's buffers; INPUT streams nothing and only names the physical
// inputs in the routing table. Each kind has two channels, a playback and a capture direction.
#pragma once

#include "platform/kernel/nt_types.h"

enum StreamKind : ULONG {
    MME = 0,
    MMEDOLBY = 1,
    ASIO = 2,
    INPUT = 3,
    ENDENUM = 4,
};

inline constexpr ULONG STREAM_KIND_COUNT = 4;
inline constexpr ULONG DIRECTION_PLAYBACK = 0;
inline constexpr ULONG DIRECTION_CAPTURE = 1;
inline constexpr ULONG DIRECTION_COUNT = 2;
inline constexpr ULONG CHANNELS_PER_KIND = 2;

inline constexpr const char* StreamKindNames[] = {"MME", "MMEDOLBY", "ASIO", "INPUT", "ENDENUM"};
static_assert(sizeof(StreamKindNames) / sizeof(StreamKindNames[0]) == ENDENUM + 1);

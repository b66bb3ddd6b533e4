// The wave endpoints a program can stream through: the streaming pins of the wave filters that are
// present (a filter's KSCATEGORY_AUDIO interface that is also KSCATEGORY_RENDER or KSCATEGORY_CAPTURE),
// each with the audio ranges it takes, and the negotiation of a format with one of them. Every routine
// runs in the calling thread, in the program's process; none holds a handle past its return.
#pragma once

#include "platform/audio/wave_format_block.h"
#include "platform/portcls/ks_requests.h"
#include "platform/win32/win_types.h"

#include <string>
#include <vector>

namespace audio {

struct WaveEndpoint {
    std::u16string filterPath;             // the interface path to open the filter by
    ULONG pin = 0;                         // the streaming pin on that filter
    bool capture = false;                  // the pin's data flows out of the filter (a recording)
    std::vector<KSDATARANGE_AUDIO> ranges; // the pin's wave ranges (PCM with a wave format)
};

// The paths of the present interfaces of a class, in the order they are listed.
std::vector<std::u16string> InterfacePaths(const GUID& category);

// Every streaming wave pin of every present wave filter, render pins and capture pins, in the order
// the interfaces are listed and the pins numbered. Filters that cannot be opened or answered are
// left out.
std::vector<WaveEndpoint> FindWaveEndpoints();

// Asks the pin which format it proposes for a client range of `channels` channels, rates and bits
// (each inclusive; 0 leaves a bound open): KSPROPERTY_PIN_DATAINTERSECTION, its size first.
// ERROR_SUCCESS with *proposed, or the refusal's error (ERROR_NO_MATCH when the pin has no format in
// the range).
DWORD ProposeFormat(const WaveEndpoint& endpoint, ULONG minRate, ULONG maxRate, ULONG minBits, ULONG maxBits,
                    WaveFormat* proposed);

// Opens the endpoint's filter for overlapped requests (its pins then take them too): a handle of the
// calling process, or INVALID_HANDLE_VALUE with the last error.
HANDLE OpenWaveFilter(const WaveEndpoint& endpoint);

} // namespace audio

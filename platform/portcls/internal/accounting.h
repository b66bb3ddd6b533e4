// Platform-internal: counts of what Port Class has alive on the machine, for the simulation's
// accounting (sim::portcls::live). Reset when a machine boots. Any IRQL. Not for system code.
#pragma once

#include "platform/kernel/nt_types.h"

namespace platform::portcls {

enum class Counted : ULONG {
    AdapterDevices,    // adapter devices created and not yet deleted
    Ports,             // port objects
    ServiceGroups,     // service group objects
    DmaChannels,       // DMA channel objects
    Subdevices,        // subdevice registrations
    Connections,       // physical connection records
    Filters,           // filter files open
    Pins,              // pin objects (a pin's file, or its stream's reference, keeps one)
    StreamRequests,    // streaming requests queued on pins
    UnmatchedReleases, // ReleaseMapping calls that named no mapping handed out (only counted up)
    Count
};

void CountUp(Counted what);
void CountDown(Counted what);
LONG Live(Counted what);

} // namespace platform::portcls

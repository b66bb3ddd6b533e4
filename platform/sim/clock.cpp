// sim::clock: the test's and the rig's handle on the machine clock.
#include "platform/sim/clock.h"

#include "platform/kernel/internal/dpc_queue.h"
#include "platform/kernel/internal/machine_clock.h"
#include "platform/kernel/internal/tick_lateness.h"

namespace sim::clock {

std::uint64_t nowMs() {
    // Integer division drops the started millisecond: 2.9 ms worth of ticks reads as 2.
    return platform::clock::Now() / platform::clock::kTicksPerMs;
}

void advance(std::uint64_t ms) {
    platform::clock::Advance(ms);
}

void drainDpcs() {
    platform::dpc::Drain();
}

Lateness lateness() {
    // The summary is read once, so all four figures come from the same reading. Its times are in
    // nanoseconds; dividing by 1e6 gives milliseconds, so 2,500,000 ns becomes 2.5.
    const platform::lateness::Summary s = platform::lateness::Read();
    return {s.ticks, static_cast<double>(s.medianNs) / 1e6, static_cast<double>(s.p99Ns) / 1e6,
            static_cast<double>(s.maxNs) / 1e6};
}

RealtimeScheduling realtimeScheduling() {
    return {platform::clock::HasRealtimePriority(), platform::dpc::HasRealtimePriority()};
}

} // namespace sim::clock

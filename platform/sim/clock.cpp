// sim::clock: the test's and the rig's handle on the machine clock.
#include "platform/sim/clock.h"

#include "platform/kernel/internal/dpc_queue.h"
#include "platform/kernel/internal/machine_clock.h"

namespace sim::clock {

std::uint64_t nowMs() {
    return platform::clock::Now() / platform::clock::kTicksPerMs;
}

void advance(std::uint64_t ms) {
    platform::clock::Advance(ms);
}

void drainDpcs() {
    platform::dpc::Drain();
}

} // namespace sim::clock

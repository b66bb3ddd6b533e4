// The machine clock, for the rig and tests.
#pragma once

#include <cstdint>

namespace sim::clock {

// Milliseconds since the machine booted.
std::uint64_t nowMs();

// Test clock only: moves the clock forward by ms milliseconds, one millisecond at a time; at each
// millisecond every timer that falls due fires and every DPC queued (also by those DPCs) runs before
// the next millisecond, and before this call returns.
void advance(std::uint64_t ms);

// Runs every DPC queued so far (and those they queue) to completion without moving the clock.
void drainDpcs();

// Real-time clock only: how late its ticks began after their due times since the machine booted (the
// host's scheduling noise); percentiles within 1/64 of the value, the largest exact. No ticks on the
// test clock.
struct Lateness {
    std::uint64_t ticks = 0;
    double medianMs = 0;
    double p99Ms = 0;
    double maxMs = 0;
};
Lateness lateness();
// Real-time clock only: whether the host granted real-time scheduling to the clock's thread and to
// every DPC processor.
struct RealtimeScheduling {
    bool clockThread = false;
    bool dpcThreads = false;
};
RealtimeScheduling realtimeScheduling();

} // namespace sim::clock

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

} // namespace sim::clock

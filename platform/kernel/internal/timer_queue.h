// Platform-internal: the kernel timers of the machine, fired by the machine clock. Not for system code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::timers {

// Fires every timer due at now (signals it, queues its DPC, re-arms a periodic one). DISPATCH_LEVEL,
// on the clock's thread.
void ExpireDue(std::uint64_t now);
// Machine boot and shutdown: forgets every armed timer without touching it.
void Reset();
// Pool free check: an armed timer inside freed memory is reported and taken off the timer list.
void ForgetArmedIn(const void* start, std::size_t length, const char* call);

} // namespace platform::timers

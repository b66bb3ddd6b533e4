// Platform-internal: how late the real-time clock's ticks begin. The clock thread sleeps to each
// millisecond's absolute due time; what it oversleeps is the host's scheduling noise, which a tick's
// work then carries. Every tick's lateness goes into a histogram of fixed room (no allocation on the
// clock thread), read out as its median, 99th percentile and largest value. One writer (the clock
// thread), readers anywhere. Not for system code.
#pragma once

#include <cstdint>

namespace platform::lateness {

struct Summary {
    std::uint64_t ticks = 0; // ticks measured
    std::int64_t medianNs = 0;
    std::int64_t p99Ns = 0;
    std::int64_t maxNs = 0;
};

// Machine boot: forget what the last machine measured.
void Reset();
// One tick that began `lateNs` after its due time (negative counts as 0).
void Record(std::int64_t lateNs);
// The percentiles are the lower edge of their histogram bucket: within 1/64 of the value, exact
// below 128 microseconds; the largest value is exact.
Summary Read();

} // namespace platform::lateness

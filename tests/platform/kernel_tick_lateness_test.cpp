// The real-time clock's lateness figures: the median, the 99th percentile and the largest value of
// what the ticks recorded, whatever their spread.
#include "platform/kernel/internal/tick_lateness.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace lateness = platform::lateness;

struct Case {
    const char* what;
    std::vector<std::int64_t> ticksNs; // each value once
    std::int64_t medianNs, p99Ns, maxNs;
};

TEST(TickLateness, MedianPercentileAndLargestOfTheTicks) {
    std::vector<std::int64_t> ramp; // 0, 1, ..., 999 us
    for (std::int64_t us = 0; us < 1000; ++us)
        ramp.push_back(us * 1000);
    std::vector<std::int64_t> spikes(985, 20'000); // 20 us, then fourteen of 5 ms and one of 120.5 ms
    spikes.insert(spikes.end(), 14, 5'000'000);
    spikes.push_back(120'500'123);
    const Case cases[] = {
        {"none", {}, 0, 0, 0},
        {"one early tick counts as on time", {-3000}, 0, 0, 0},
        {"exact below 128 us", {40'000, 41'900, 127'000}, 41'000, 127'000, 127'000},
        // Above 128 us a value reads as the lower edge of its bucket, within 1/64 below it.
        {"a ramp", ramp, 496'000, 984'000, 999'000},
        {"rare spikes", spikes, 20'000, 5'000'000, 120'500'123},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lateness::Reset();
        for (std::int64_t ns : c.ticksNs)
            lateness::Record(ns);
        const lateness::Summary s = lateness::Read();
        EXPECT_EQ(s.ticks, c.ticksNs.size());
        EXPECT_EQ(s.maxNs, c.maxNs);
        EXPECT_LE(s.medianNs, c.medianNs);
        EXPECT_GE(s.medianNs, c.medianNs - c.medianNs / 64);
        EXPECT_LE(s.p99Ns, c.p99Ns + c.p99Ns / 64);
        EXPECT_GE(s.p99Ns, c.p99Ns - c.p99Ns / 64);
    }
}

} // namespace

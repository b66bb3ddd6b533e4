// Each client path's round trip against the rig's prediction from the stream's structure, across rates,
// period sizes and transfer counts (the 44.1 kHz extra frame and the device's phase among them): the
// measured range lies inside the predicted one and reaches its minimum, and the ASIO road's constant
// round trip equals its prediction. The rig itself fails a run where they disagree.
#include "tests/e2e/rig_runner.h"

#include <gtest/gtest.h>

#include <string>

namespace e2e {
namespace {

struct Geometry {
    int rate, bufferSize, bufferCount;
};

void PrintTo(const Geometry& g, std::ostream* os) {
    *os << g.rate << "Hz_size" << g.bufferSize << "_count" << g.bufferCount;
}

// "lo..hi frames (...)" from a report line.
std::pair<long, long> Range(const std::string& line) {
    const auto dots = line.find("..");
    if (dots == std::string::npos)
        return {-1, -1};
    return {std::stol(line.substr(0, dots)), std::stol(line.substr(dots + 2))};
}

class RoundTrip : public testing::TestWithParam<Geometry> {};

TEST_P(RoundTrip, EachPathMeasuresWhatTheStreamsStructurePredicts) {
    const Geometry& g = GetParam();
    const RigRun run = runRig({"--clients", "kernel-link,asio", "--seconds", "2", "--rate",
                               std::to_string(g.rate), "--buffer-size", std::to_string(g.bufferSize),
                               "--buffer-count", std::to_string(g.bufferCount)});
    EXPECT_EQ(run.exitStatus, 0) << run.report;
    for (const char* path : {"[kernel-link]", "[asio]"}) {
        SCOPED_TRACE(path);
        const auto measured = Range(run.line(std::string(path) + " round-trip latency:"));
        const auto predicted = Range(run.line(std::string(path) + " predicted round trip:"));
        ASSERT_GE(predicted.first, 0) << run.report;
        EXPECT_EQ(measured.first, predicted.first);
        EXPECT_LE(measured.second, predicted.second);
    }
    const auto asio = Range(run.line("[asio] round-trip latency:"));
    EXPECT_EQ(asio.first, asio.second);
}

INSTANTIATE_TEST_SUITE_P(Geometries, RoundTrip,
                         testing::Values(Geometry{44100, 256, 4}, Geometry{44100, 128, 2},
                                         Geometry{44100, 1024, 3}, Geometry{48000, 64, 4},
                                         Geometry{48000, 512, 10}, Geometry{96000, 256, 2},
                                         Geometry{96000, 1024, 4}));

} // namespace
} // namespace e2e

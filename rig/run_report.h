// What one run of the rig found, and its printed form. Every problem recorded makes the exit status
// non-zero.
#pragma once

#include "rig/round_trip.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rig {

struct IdentityLine {
    std::string label;
    std::string text;
};

// What one check of a path's signal found (test_signal.h): on the frames the device played, or on
// those that came back.
struct CheckSummary {
    std::uint64_t frames = 0;       // every frame seen
    std::uint64_t signalFrames = 0; // frames of the signal among them
    std::uint64_t leadingSilence = 0;
    std::uint64_t stale = 0; // frames an earlier stream left, before this one's
    std::uint64_t silentInside = 0;
    std::uint64_t trailingSilence = 0;
    std::uint64_t skipped = 0;
    std::uint64_t corrupt = 0;
    std::uint64_t expectedBreaks = 0;
    std::uint64_t skippedAtBreaks = 0;
    std::uint64_t silentAtBreaks = 0;
    bool bitExact = false;
    std::string firstFault;
};

struct PathSummary {
    std::string name;
    bool started = false;
    bool notRun = false; // its turn came after the device was unplugged
    std::string error;
    std::uint64_t rendered = 0;
    CheckSummary played;   // as the device played it
    CheckSummary captured; // as it came back
    // Nothing came back before an unplug ended the stream: the verdict is on what was played.
    bool judgedByPlayed = false;
    bool fromOutputReady = false;            // the ASIO road: measured from the output-ready request
    std::optional<std::uint64_t> latencyMin; // frames
    std::optional<std::uint64_t> latencyMax;
    std::vector<IdentityLine> details;   // the path's own figures (an ASIO host's), as it gives them
    std::optional<FrameRange> predicted; // what the stream's structure gives (round_trip.h)
    bool compared = false;               // the run let the measurement be held against the prediction
};

struct PoolLine {
    std::string tag;
    std::uint64_t allocations;
    std::uint64_t bytes;
};

struct RunReport {
    std::vector<IdentityLine> identity;
    std::string configSource; // how the configuration came to be in force
    std::uint32_t rate = 0, bufferSize = 0, bufferCount = 0, captureBits = 0, playbackBits = 0;
    double seconds = 0;
    bool realtime = false;
    std::vector<std::string> events; // what the rig did to the device while streaming
    // What each user client that held a file saw when the device went (its failed request), and that
    // it closed.
    std::vector<std::string> afterUnplug;
    // The machine clock: on the real-time clock, how late its ticks began and whether the host gave
    // its threads real-time scheduling.
    std::uint64_t clockTicks = 0;
    double lateMedianMs = 0, lateP99Ms = 0, lateMaxMs = 0;
    bool clockRealtimePriority = false, dpcRealtimePriority = false;
    std::uint64_t framesPlayed = 0; // by the first device's converter
    std::uint64_t underruns = 0, overruns = 0;
    std::uint64_t edgeUnderruns = 0, edgeOverruns = 0; // of those, at streams' starts and stops
    std::uint32_t edgeWindowMs = 0;
    std::vector<PathSummary> paths;
    std::uint8_t peaks[4] = {};
    std::vector<PoolLine> poolLeft; // after every device was unplugged
    std::string leftBehind;         // handles, views, devices, IRPs still alive ("" when none)
    // --memory: the rig's resident memory, KiB (0: not measured).
    std::uint64_t residentStreamingKiB = 0, residentEndKiB = 0, residentPeakKiB = 0;
    std::vector<std::string> files;
    std::vector<std::string> notes; // what the user should know that is not a problem
    std::vector<std::string> problems;
};

void printReport(const RunReport& report, std::uint32_t rateForMs);

} // namespace rig

// The printed report of a rig run: one "name: value" line per measurement, so that people and the
// end-to-end tests read the same text.
#include "rig/run_report.h"

#include <cstdio>
#include <string>

namespace rig {
namespace {

// Rate 0 gives "0.00 ms" instead of dividing by zero, and 1000.0 keeps the arithmetic in floating
// point: 441 frames at 44100 Hz become "10.00 ms". Even the largest frame count at rate 1 takes 29
// characters, so the 32-byte buffer holds it.
std::string Ms(std::uint64_t frames, std::uint32_t rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f ms", rate ? 1000.0 * static_cast<double>(frames) / rate : 0.0);
    return text;
}

// std::uint64_t may be unsigned long on some platforms, and printf does not convert its arguments,
// so every 64-bit count goes through here to match %llu.
unsigned long long U(std::uint64_t v) {
    return static_cast<unsigned long long>(v);
}

} // namespace

namespace {

// Lost frames are those missing plus those silent inside the signal; corrupt frames arrived, so
// they stay out of the sum. With skipped 3, silentInside 2 and corrupt 1 the text is "5 (missing
// 3, silent 2), corrupt 1"; with all three zero it is "0, corrupt 0".
std::string Lost(const CheckSummary& c) {
    const std::uint64_t lost = c.skipped + c.silentInside;
    std::string text = std::to_string(lost);
    if (lost != 0)
        text += " (missing " + std::to_string(c.skipped) + ", silent " + std::to_string(c.silentInside) + ")";
    return text + ", corrupt " + std::to_string(c.corrupt);
}

// One check's lines: what it saw, what was lost, what an earlier stream left and the breaks at sleep.
void PrintCheck(const std::string& head, const char* what, const char* lostLabel, const CheckSummary& c) {
    // The label is built first and then padded to 21 as one string, so the values line up whether
    // it says played or captured.
    std::printf(
        "%s%-21s %llu (signal %llu, leading silence %llu, silence inside %llu, trailing silence %llu)\n",
        head.c_str(), (std::string("frames ") + what + ":").c_str(), U(c.frames), U(c.signalFrames),
        U(c.leadingSilence), U(c.silentInside), U(c.trailingSilence));
    std::printf("%s%-21s %s\n", head.c_str(), lostLabel, Lost(c).c_str());
    if (c.stale != 0)
        std::printf("%searlier stream's:     %llu frames %s before this stream's first\n", head.c_str(),
                    U(c.stale), what);
    // Frames dropped or silenced at an expected break have their own counters and do not enter the
    // sum made by Lost.
    if (c.expectedBreaks != 0)
        std::printf(
            "%sbreaks at sleep:      %llu, %llu frames dropped and %llu silent by the stream stop (%s)\n",
            head.c_str(), U(c.expectedBreaks), U(c.skippedAtBreaks), U(c.silentAtBreaks), what);
}

} // namespace

// Prints what the report holds and judges nothing itself beyond choosing the wording. rateForMs
// serves only to turn latencies and predictions into milliseconds; the configuration line shows
// r.rate. Tests read this text too, so a changed label or format can break them.
void printReport(const RunReport& r, std::uint32_t rateForMs) {
    std::printf("== veska-rig report\n");
    for (const IdentityLine& line : r.identity)
        std::printf("%-26s %s\n", (line.label + ":").c_str(), line.text.c_str());
    std::printf("%-26s %u Hz, buffer size %u, buffer count %u (%s)\n", "configuration in force:", r.rate,
                r.bufferSize, r.bufferCount, r.configSource.c_str());
    std::printf("%-26s capture %u, playback %u\n", "sample bits:", r.captureBits, r.playbackBits);
    std::printf("%-26s %.3f s of %s time\n", "streamed:", r.seconds, r.realtime ? "wall-clock" : "simulated");
    for (const std::string& e : r.events)
        std::printf("%-26s %s\n", "event:", e.c_str());
    for (const std::string& a : r.afterUnplug)
        std::printf("%-26s %s\n", "after unplug:", a.c_str());
    if (r.realtime) {
        // Both flags are tested together first, so each of the next two arms means that only one
        // group of threads got real-time priority.
        const char* priority = r.clockRealtimePriority && r.dpcRealtimePriority ? "clock and DPC threads"
                               : r.clockRealtimePriority                        ? "clock thread only"
                               : r.dpcRealtimePriority                          ? "DPC threads only"
                                                                                : "refused by the host";
        std::printf("%-26s median %.3f ms, 99th percentile %.3f ms, largest %.3f ms over %llu ticks "
                    "(real-time priority: %s)\n",
                    "clock lateness:", r.lateMedianMs, r.lateP99Ms, r.lateMaxMs, U(r.clockTicks), priority);
    }
    std::printf("%-26s %llu\n", "frames played:", U(r.framesPlayed));
    // inStops is a part of all, not an addition to it: 5 and 2 print as "5 (2 at streams' starts
    // and stops, ...)". The bracket is left out when the part is zero.
    auto counted = [&r](const char* label, std::uint64_t all, std::uint64_t inStops) {
        if (inStops == 0)
            std::printf("%-26s %llu\n", label, U(all));
        else
            std::printf("%-26s %llu (%llu at streams' starts and stops, within %u ms)\n", label, U(all),
                        U(inStops), r.edgeWindowMs);
    };
    counted("device underruns:", r.underruns, r.edgeUnderruns);
    counted("device overruns:", r.overruns, r.edgeOverruns);
    for (const PathSummary& p : r.paths) {
        const std::string head = "[" + p.name + "] ";
        // A path that never started has no figures worth showing, so it gets one line with its
        // reason. The label's width shrinks by the length of the head, which puts the reason in
        // the same column as the unprefixed lines: "[asio] " takes 7 characters and leaves 19.
        if (!p.started) {
            std::printf("%s%-*s %s\n", head.c_str(), static_cast<int>(26 - head.size()),
                        p.notRun ? "not run:" : "not started:", p.error.c_str());
            continue;
        }
        std::printf("%sframes rendered:      %llu\n", head.c_str(), U(p.rendered));
        PrintCheck(head, "played", "played lost:", p.played);
        PrintCheck(head, "captured", "frames lost:", p.captured);
        const std::string from = p.fromOutputReady ? ", from the output-ready request" : "";
        // Only latencyMin is tested, yet both ends are dereferenced, so whoever fills the summary
        // must set the two together.
        if (p.latencyMin)
            std::printf("%sround-trip latency:   %llu..%llu frames (%s..%s)%s\n", head.c_str(),
                        U(*p.latencyMin), U(*p.latencyMax), Ms(*p.latencyMin, rateForMs).c_str(),
                        Ms(*p.latencyMax, rateForMs).c_str(), from.c_str());
        else
            std::printf("%sround-trip latency:   not measured\n", head.c_str());
        // The prediction is shown even when it was not held against the measurement; the suffix
        // then tells the reader not to expect a match.
        if (p.predicted)
            std::printf("%spredicted round trip: %llu..%llu frames (%s..%s)%s\n", head.c_str(),
                        U(p.predicted->low), U(p.predicted->high), Ms(p.predicted->low, rateForMs).c_str(),
                        Ms(p.predicted->high, rateForMs).c_str(),
                        p.compared ? "" : ", not compared (the streams were disturbed or on the wall clock)");
        for (const IdentityLine& d : p.details)
            std::printf("%s%-21s %s\n", head.c_str(), d.label.c_str(), d.text.c_str());
        // bitExact is asked first; after that, zero signal frames tell a path that played nothing
        // of its signal from one that played it damaged.
        std::printf("%splayed:               %s\n", head.c_str(),
                    p.played.bitExact            ? "bit-exact"
                    : p.played.signalFrames == 0 ? "nothing of the signal"
                                                 : "NOT bit-exact");
        // With nothing captured, a bit-exact verdict on the loop-back would say nothing, so this
        // line refers to the played verdict above.
        if (p.judgedByPlayed)
            std::printf("%sloop-back:            nothing came back before the unplug; judged by what was "
                        "played\n",
                        head.c_str());
        else
            std::printf("%sloop-back:            %s\n", head.c_str(),
                        p.captured.bitExact ? "bit-exact" : "NOT bit-exact");
        if (!p.played.firstFault.empty())
            std::printf("%sfirst played fault:   %s\n", head.c_str(), p.played.firstFault.c_str());
        if (!p.captured.firstFault.empty())
            std::printf("%sfirst fault:          %s\n", head.c_str(), p.captured.firstFault.c_str());
    }
    // The order in the array is fixed: playback left, playback right, capture left, capture right.
    std::printf("%-26s playback L %u, R %u; capture L %u, R %u\n", "peak bytes (highest):", r.peaks[0],
                r.peaks[1], r.peaks[2], r.peaks[3]);
    // The loop below does nothing on an empty list, so a clean unplug still leaves an explicit
    // "none" line to read.
    if (r.poolLeft.empty())
        std::printf("%-26s none\n", "pool left after unplug:");
    for (const PoolLine& p : r.poolLeft)
        std::printf("%-26s tag %s: %llu blocks, %llu bytes\n", "pool left after unplug:", p.tag.c_str(),
                    U(p.allocations), U(p.bytes));
    std::printf("%-26s %s\n", "left behind:", r.leftBehind.empty() ? "nothing" : r.leftBehind.c_str());
    // Zero at the end of the streams means memory was not measured, and the line is dropped.
    // Dividing by 1024.0 keeps the fraction: 1536 KiB print as 1.5 MiB.
    if (r.residentEndKiB != 0)
        std::printf("%-26s %.1f MiB a second into the streams, %.1f MiB at their end (largest %.1f MiB)\n",
                    "resident memory:", r.residentStreamingKiB / 1024.0, r.residentEndKiB / 1024.0,
                    r.residentPeakKiB / 1024.0);
    for (const std::string& f : r.files)
        std::printf("%-26s %s\n", "wrote:", f.c_str());
    for (const std::string& n : r.notes)
        std::printf("%-26s %s\n", "note:", n.c_str());
    for (const std::string& p : r.problems)
        std::printf("%-26s %s\n", "PROBLEM:", p.c_str());
    // The result depends on the problems list alone. A path marked "NOT bit-exact" or a pool block
    // left over does not fail the run here unless a problem was recorded for it as well.
    std::printf("%-26s %s\n", "result:", r.problems.empty() ? "ok" : "FAILED");
    // stdout is usually fully buffered when redirected to a file or pipe; flushing hands the whole
    // report over before the program goes on.
    std::fflush(stdout);
}

} // namespace rig

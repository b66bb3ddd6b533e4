// The printed report of a rig run: one "name: value" line per measurement, so that people and the
// end-to-end tests read the same text.
#include "rig/run_report.h"

#include <cstdio>
#include <string>

namespace rig {
namespace {

std::string Ms(std::uint64_t frames, std::uint32_t rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f ms", rate ? 1000.0 * static_cast<double>(frames) / rate : 0.0);
    return text;
}

unsigned long long U(std::uint64_t v) {
    return static_cast<unsigned long long>(v);
}

} // namespace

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
    std::printf("%-26s %llu\n", "frames played:", U(r.framesPlayed));
    auto counted = [](const char* label, std::uint64_t all, std::uint64_t atBreaks) {
        if (atBreaks == 0)
            std::printf("%-26s %llu\n", label, U(all));
        else
            std::printf("%-26s %llu (%llu while the streams stopped for sleep)\n", label, U(all),
                        U(atBreaks));
    };
    counted("device underruns:", r.underruns, r.underrunsAtBreaks);
    counted("device overruns:", r.overruns, r.overrunsAtBreaks);
    for (const PathSummary& p : r.paths) {
        const std::string head = "[" + p.name + "] ";
        if (!p.started) {
            std::printf("%s%-*s %s\n", head.c_str(), static_cast<int>(26 - head.size()),
                        p.notRun ? "not run:" : "not started:", p.error.c_str());
            continue;
        }
        std::printf("%sframes rendered:      %llu\n", head.c_str(), U(p.rendered));
        std::printf(
            "%sframes captured:      %llu (signal %llu, leading silence %llu, silence between %llu)\n",
            head.c_str(), U(p.captured), U(p.signalFrames), U(p.leadingSilence), U(p.silentGaps));
        std::printf("%sframes lost:          %llu, corrupt %llu\n", head.c_str(), U(p.skipped), U(p.corrupt));
        if (p.stale != 0)
            std::printf("%searlier stream's:     %llu frames came back before this stream's first\n",
                        head.c_str(), U(p.stale));
        if (p.expectedBreaks != 0)
            std::printf("%sbreaks at sleep:      %llu, %llu frames dropped by the stream stop\n",
                        head.c_str(), U(p.expectedBreaks), U(p.skippedAtBreaks));
        const std::string from = p.fromOutputReady ? ", from the output-ready request" : "";
        if (p.latencyMin)
            std::printf("%sround-trip latency:   %llu..%llu frames (%s..%s)%s\n", head.c_str(),
                        U(*p.latencyMin), U(*p.latencyMax), Ms(*p.latencyMin, rateForMs).c_str(),
                        Ms(*p.latencyMax, rateForMs).c_str(), from.c_str());
        else
            std::printf("%sround-trip latency:   not measured\n", head.c_str());
        if (p.predicted)
            std::printf("%spredicted round trip: %llu..%llu frames (%s..%s)%s\n", head.c_str(),
                        U(p.predicted->low), U(p.predicted->high), Ms(p.predicted->low, rateForMs).c_str(),
                        Ms(p.predicted->high, rateForMs).c_str(),
                        p.compared ? "" : ", not compared (the streams were disturbed or on the wall clock)");
        std::printf("%sloop-back:            %s\n", head.c_str(), p.bitExact ? "bit-exact" : "NOT bit-exact");
        if (!p.firstFault.empty())
            std::printf("%sfirst fault:          %s\n", head.c_str(), p.firstFault.c_str());
    }
    std::printf("%-26s playback L %u, R %u; capture L %u, R %u\n", "peak bytes (highest):", r.peaks[0],
                r.peaks[1], r.peaks[2], r.peaks[3]);
    if (r.poolLeft.empty())
        std::printf("%-26s none\n", "pool left after unplug:");
    for (const PoolLine& p : r.poolLeft)
        std::printf("%-26s tag %s: %llu blocks, %llu bytes\n", "pool left after unplug:", p.tag.c_str(),
                    U(p.allocations), U(p.bytes));
    std::printf("%-26s %s\n", "left behind:", r.leftBehind.empty() ? "nothing" : r.leftBehind.c_str());
    for (const std::string& f : r.files)
        std::printf("%-26s %s\n", "wrote:", f.c_str());
    for (const std::string& p : r.problems)
        std::printf("%-26s %s\n", "PROBLEM:", p.c_str());
    std::printf("%-26s %s\n", "result:", r.problems.empty() ? "ok" : "FAILED");
    std::fflush(stdout);
}

} // namespace rig

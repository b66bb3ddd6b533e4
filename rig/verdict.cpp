// The rig's verdict (see verdict.h).
#include "rig/verdict.h"

namespace rig {
namespace {

CheckSummary Summarize(const LoopbackCheck& c) {
    CheckSummary s;
    s.frames = c.frames();
    s.signalFrames = c.signalFrames();
    s.leadingSilence = c.leadingSilence();
    s.stale = c.stale();
    s.silentInside = c.silentInside();
    s.trailingSilence = c.trailingSilence();
    s.skipped = c.skipped();
    s.corrupt = c.corrupt();
    s.expectedBreaks = c.expectedBreaks();
    s.skippedAtBreaks = c.skippedAtBreaks();
    s.silentAtBreaks = c.silentAtBreaks();
    s.bitExact = c.bitExact();
    s.firstFault = c.firstFault();
    return s;
}

} // namespace

PathSummary summarizeStream(const SignalStream& signal, bool unpluggedWhileStreaming) {
    PathSummary s;
    s.rendered = signal.rendered();
    s.played = Summarize(signal.playedCheck());
    s.captured = Summarize(signal.check());
    s.judgedByPlayed = unpluggedWhileStreaming && s.captured.signalFrames == 0 && s.captured.corrupt == 0;
    s.latencyMin = signal.latencyMin();
    s.latencyMax = signal.latencyMax();
    return s;
}

void judge(RunReport* r) {
    if (r->underruns > r->edgeUnderruns)
        r->problems.push_back("the device ran out of playback audio");
    if (r->overruns > r->edgeOverruns)
        r->problems.push_back("the device dropped captured audio");
    for (const PathSummary& p : r->paths) {
        if (p.notRun)
            continue;
        if (!p.started) {
            r->problems.push_back(p.name + " path did not start: " + p.error);
            continue;
        }
        // What was played is judged whenever any of the signal was played (an unplug at once plays
        // nothing, and loses nothing).
        if (p.played.signalFrames + p.played.corrupt != 0 && !p.played.bitExact)
            r->problems.push_back(p.name + " path: played audio not bit-exact");
        if (!p.judgedByPlayed && !p.captured.bitExact)
            r->problems.push_back(p.name + " path: loop-back not bit-exact");
        // The measured round trip lies inside the predicted range and reaches its minimum (a constant
        // one, as the ASIO road's, equals it).
        if (p.compared && p.predicted &&
            (!p.latencyMin || *p.latencyMin != p.predicted->low || *p.latencyMax > p.predicted->high))
            r->problems.push_back(p.name + " path: round trip differs from the prediction");
    }
    if (!r->poolLeft.empty())
        r->problems.push_back("pool memory left after unplug");
    if (!r->leftBehind.empty())
        r->problems.push_back("objects left after unplug: " + r->leftBehind);
}

} // namespace rig

// The rig's own judge: the signal check must call a stream bit-exact only when every frame of it came
// once, in order and whole, with no silence between; and the verdict must make a problem of every loss
// (silence inside a stream, underruns away from a stream's start or stop), judge a stream an early unplug
// ended by what was played, and take a sleep's break, even before the first frame came back, as no loss.
#include "rig/signal_stream.h"
#include "rig/verdict.h"

#include <gtest/gtest.h>
#include <vector>

namespace e2e {
namespace {

using rig::LoopbackCheck;

struct Frame {
    std::int32_t left, right;
};

const Frame kSilence{0, 0};

Frame SignalAt(std::uint64_t k) {
    Frame f{};
    rig::signalFrame(k, &f.left, &f.right);
    return f;
}

// Frames k in [from, to) of the signal, masked to the road's bits.
std::vector<Frame> Frames(std::uint64_t from, std::uint64_t to, std::uint32_t bits = 24) {
    std::vector<Frame> frames;
    const auto mask = static_cast<std::int32_t>(bits >= 24 ? 0xFFFFFF00u : 0xFFFF0000u);
    for (std::uint64_t k = from; k < to; ++k) {
        Frame f = SignalAt(k);
        frames.push_back({f.left & mask, f.right & mask});
    }
    return frames;
}

std::vector<Frame> Silence(std::size_t n) {
    return std::vector<Frame>(n, kSilence);
}

std::vector<Frame> Join(std::initializer_list<std::vector<Frame>> parts) {
    std::vector<Frame> all;
    for (const std::vector<Frame>& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

void Feed(LoopbackCheck& check, const std::vector<Frame>& frames) {
    for (const Frame& f : frames)
        check.frame(f.left, f.right);
}

TEST(SignalCheck, NoFrameOfTheSignalIsSilentAndEveryOneDecodesAtBothWidths) {
    for (std::uint32_t bits : {24u, 16u}) {
        LoopbackCheck check(bits, 0);
        Feed(check, Frames(0, 70000, bits)); // across several sawtooth periods of the right channel
        EXPECT_TRUE(check.bitExact()) << bits << ": " << check.firstFault();
        EXPECT_EQ(check.signalFrames(), 70000u);
        EXPECT_EQ(*check.lastIndex(), 69999u);
    }
}

TEST(SignalCheck, WhatIsLostAndWhatIsNot) {
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        bool breakFirst; // a break was announced before these frames
        bool breakAfter; // ... or after frame 50
        bool bitExact;
        std::uint64_t skipped, silentInside, corrupt, leading, trailing, skippedAtBreaks, silentAtBreaks;
    };
    std::vector<Frame> damaged = Frames(0, 50);
    damaged[20].left ^= 0x100; // one bit of the check byte
    const Case cases[] = {
        {"silence before and after", Join({Silence(3), Frames(0, 100), Silence(2)}), false, false, true, 0, 0,
         0, 3, 2, 0, 0},
        {"silence inside", Join({Frames(0, 50), Silence(88), Frames(50, 100)}), false, false, false, 0, 88, 0,
         0, 0, 0, 0},
        {"silence inside, right after the first frame", Join({Frames(0, 1), Silence(1), Frames(1, 9)}), false,
         false, false, 0, 1, 0, 0, 0, 0, 0},
        {"ten frames missing", Join({Frames(0, 50), Frames(60, 100)}), false, false, false, 10, 0, 0, 0, 0, 0,
         0},
        {"a frame twice", Join({Frames(0, 50), Frames(49, 50)}), false, false, false, 0, 0, 1, 0, 0, 0, 0},
        {"a damaged low byte", damaged, false, false, false, 0, 0, 1, 0, 0, 0, 0},
        {"the start missing", Frames(3, 50), false, false, false, 0, 0, 0, 0, 0, 0, 0},
        {"a break: silence and a jump", Join({Frames(0, 50), Silence(40), Frames(80, 100)}), false, true,
         true, 0, 0, 0, 0, 0, 30, 40},
        {"a break before the first frame came back", Join({Silence(5), Frames(80, 100)}), true, false, true,
         0, 0, 0, 5, 0, 80, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackCheck check(24, 0);
        if (c.breakFirst)
            check.expectBreak();
        if (c.breakAfter) {
            Feed(check, std::vector<Frame>(c.frames.begin(), c.frames.begin() + 50));
            check.expectBreak();
            Feed(check, std::vector<Frame>(c.frames.begin() + 50, c.frames.end()));
        } else {
            Feed(check, c.frames);
        }
        EXPECT_EQ(check.bitExact(), c.bitExact) << check.firstFault();
        EXPECT_EQ(check.firstFault().empty(), c.bitExact) << check.firstFault();
        EXPECT_EQ(check.skipped(), c.skipped);
        EXPECT_EQ(check.silentInside(), c.silentInside);
        EXPECT_EQ(check.lost(), c.skipped + c.silentInside);
        EXPECT_EQ(check.corrupt(), c.corrupt);
        EXPECT_EQ(check.leadingSilence(), c.leading);
        EXPECT_EQ(check.trailingSilence(), c.trailing);
        EXPECT_EQ(check.skippedAtBreaks(), c.skippedAtBreaks);
        EXPECT_EQ(check.silentAtBreaks(), c.silentAtBreaks);
    }
}

TEST(SignalCheck, AnAnnouncedBreakExcusesOnlyTheNextGapWhileItLasts) {
    LoopbackCheck check(24, 0);
    Feed(check, Frames(0, 50));
    check.expectBreak();
    Feed(check, Frames(80, 100));
    Feed(check, Frames(110, 120)); // a second jump is a loss again
    EXPECT_EQ(check.expectedBreaks(), 1u);
    EXPECT_EQ(check.skippedAtBreaks(), 30u);
    EXPECT_EQ(check.skipped(), 10u);

    // A break that dropped nothing excuses nothing once it is over.
    LoopbackCheck calm(24, 0);
    Feed(calm, Frames(0, 50));
    calm.expectBreak();
    Feed(calm, Frames(50, 60));
    calm.endBreak();
    Feed(calm, Join({Silence(7), Frames(60, 70)}));
    EXPECT_EQ(calm.expectedBreaks(), 0u);
    EXPECT_EQ(calm.silentInside(), 7u);
}

TEST(SignalCheck, FramesOfAnEarlierStreamBeforeThisOnesFirstAreStale) {
    // The rig starts each stream a gap after the last frame the stream before rendered; that stream's
    // frames then sit behind this one's first, however long it ran.
    for (const std::uint64_t earlierEnd : {std::uint64_t{1000}, std::uint64_t{345'600'000}}) {
        SCOPED_TRACE(earlierEnd);
        const std::uint64_t base = earlierEnd + (std::uint64_t{1} << 24);
        LoopbackCheck check(24, base);
        Feed(check, Frames(earlierEnd - 10, earlierEnd)); // the stream before this one
        Feed(check, Silence(4));
        Feed(check, Frames(base, base + 100));
        EXPECT_TRUE(check.bitExact()) << check.firstFault();
        EXPECT_EQ(check.stale(), 10u);
        EXPECT_EQ(check.leadingSilence(), 4u);
        EXPECT_EQ(*check.lastIndex(), 99u);
    }
}

TEST(SignalCheck, RoundTripIsWhatTheDriverTookAndHasNotDelivered) {
    rig::SignalStream stream(24, 24, 0);
    std::vector<std::int32_t> out(2 * 300);
    stream.render(out.data(), 300);
    stream.captured(out.data(), 100);
    stream.measure(250, true);  // 250 taken, frames 0..99 back: 150 in flight
    stream.measure(260, false); // not counted
    stream.captured(out.data() + 200, 50);
    stream.measure(280, true);
    EXPECT_EQ(*stream.latencyMin(), 130u);
    EXPECT_EQ(*stream.latencyMax(), 150u);
}

// ---- the verdict on a run ---------------------------------------------------------------------------

std::vector<vdev::StereoFrame> Stereo(const std::vector<Frame>& frames) {
    std::vector<vdev::StereoFrame> out;
    for (const Frame& f : frames)
        out.push_back({f.left, f.right});
    return out;
}

std::vector<std::int32_t> Interleaved(const std::vector<Frame>& frames) {
    std::vector<std::int32_t> out;
    for (const Frame& f : frames) {
        out.push_back(f.left);
        out.push_back(f.right);
    }
    return out;
}

TEST(Verdict, EveryLossIsAProblemAndNothingElseIs) {
    struct Case {
        const char* name;
        std::vector<Frame> played, captured;
        bool sleepFirst;                        // the streams stopped for sleep before anything came back
        bool unplugged;                         // an unplug ended the stream
        std::uint64_t underruns, edgeUnderruns; // of the device
        std::vector<std::string> problems;
    };
    const std::vector<Frame> whole = Join({Silence(10), Frames(0, 500)});
    const std::vector<Frame> gap = Join({Silence(10), Frames(0, 200), Silence(88), Frames(200, 500)});
    const Case cases[] = {
        {"a clean stream", whole, whole, false, false, 0, 0, {}},
        {"silence inside, played and back",
         gap,
         gap,
         false,
         false,
         0,
         0,
         {"p path: played audio not bit-exact", "p path: loop-back not bit-exact"}},
        {"silence inside on the way back only",
         whole,
         gap,
         false,
         false,
         0,
         0,
         {"p path: loop-back not bit-exact"}},
        {"underruns at a stream's stop", whole, whole, false, false, 12, 12, {}},
        {"underruns outside it",
         whole,
         whole,
         false,
         false,
         13,
         12,
         {"the device ran out of playback audio"}},
        {"an unplug before anything came back",
         Join({Silence(10), Frames(0, 40)}),
         Silence(30),
         false,
         true,
         0,
         0,
         {}},
        {"an unplug before anything was played", Silence(3), {}, false, true, 0, 0, {}},
        {"an unplug before anything came back, played with a gap",
         Join({Silence(10), Frames(0, 20), Silence(5), Frames(20, 40)}),
         Silence(30),
         false,
         true,
         0,
         0,
         {"p path: played audio not bit-exact"}},
        {"nothing came back, no unplug",
         whole,
         Silence(30),
         false,
         false,
         0,
         0,
         {"p path: loop-back not bit-exact"}},
        {"a sleep before anything came back",
         Join({Silence(10), Frames(0, 40), Frames(300, 500)}),
         Join({Silence(30), Frames(300, 500)}),
         true,
         false,
         0,
         0,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig::SignalStream stream(24, 24, 0);
        std::vector<std::int32_t> rendered(2 * 500);
        stream.render(rendered.data(), 500);
        const std::vector<vdev::StereoFrame> played = Stereo(c.played);
        const std::vector<std::int32_t> captured = Interleaved(c.captured);
        if (c.sleepFirst) {
            // Played: up to the sleep, then the break; back: nothing before it.
            stream.played(played.data(), 50);
            stream.expectPlayedBreak();
            stream.expectBreak();
            stream.played(played.data() + 50, played.size() - 50);
        } else {
            stream.played(played.data(), played.size());
        }
        stream.captured(captured.data(), static_cast<std::uint32_t>(c.captured.size()));
        rig::RunReport report;
        report.rate = 48000;
        report.underruns = c.underruns;
        report.edgeUnderruns = c.edgeUnderruns;
        rig::PathSummary path = rig::summarizeStream(stream, c.unplugged);
        path.name = "p";
        path.started = true;
        report.paths.push_back(path);
        rig::judge(&report);
        EXPECT_EQ(report.problems, c.problems);
    }
}

} // namespace
} // namespace e2e

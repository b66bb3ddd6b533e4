// The rig's own judge: the loop-back check must call a stream bit-exact only when every frame of it
// came back once, in order and whole, and tell silence, stale frames of an earlier stream, announced
// breaks, lost frames and damaged frames apart.
#include "rig/signal_stream.h"

#include <gtest/gtest.h>
#include <vector>

namespace e2e {
namespace {

using rig::LoopbackCheck;

struct Frame {
    std::int32_t left, right;
};

Frame SignalAt(std::uint64_t k) {
    Frame f{};
    rig::signalFrame(k, &f.left, &f.right);
    return f;
}

// Frames k in [from, to) of the signal, masked to the capture's bits.
std::vector<Frame> Frames(std::uint64_t from, std::uint64_t to, std::uint32_t bits = 24) {
    std::vector<Frame> frames;
    const auto mask = static_cast<std::int32_t>(bits >= 24 ? 0xFFFFFF00u : 0xFFFF0000u);
    for (std::uint64_t k = from; k < to; ++k) {
        Frame f = SignalAt(k);
        frames.push_back({f.left & mask, f.right & mask});
    }
    return frames;
}

void Feed(LoopbackCheck& check, const std::vector<Frame>& frames) {
    for (const Frame& f : frames)
        check.captured(f.left, f.right);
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

TEST(SignalCheck, SilenceBeforeAndBetweenIsNotLoss) {
    LoopbackCheck check(24, 0);
    Feed(check, {{0, 0}, {0, 0}});
    Feed(check, Frames(0, 100));
    Feed(check, {{0, 0}});
    Feed(check, Frames(100, 200));
    EXPECT_TRUE(check.bitExact()) << check.firstFault();
    EXPECT_EQ(check.leadingSilence(), 2u);
    EXPECT_EQ(check.silentGaps(), 1u);
}

TEST(SignalCheck, FaultsAreToldApart) {
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        std::uint64_t skipped, corrupt;
    };
    std::vector<Frame> gap = Frames(0, 50), repeat = Frames(0, 50), damaged = Frames(0, 50),
                       late = Frames(3, 50);
    const std::vector<Frame> after = Frames(60, 100);
    gap.insert(gap.end(), after.begin(), after.end());
    repeat.push_back(SignalAt(49));
    damaged[20].left ^= 0x100; // one bit of the check byte
    const Case cases[] = {
        {"ten frames missing", gap, 10, 0},
        {"a frame twice", repeat, 0, 1},
        {"a damaged low byte", damaged, 0, 1},
        {"the start missing", late, 0, 0},
    };
    for (const Case& c : cases) {
        LoopbackCheck check(24, 0);
        Feed(check, c.frames);
        EXPECT_FALSE(check.bitExact()) << c.name;
        EXPECT_EQ(check.skipped(), c.skipped) << c.name;
        EXPECT_EQ(check.corrupt(), c.corrupt) << c.name;
        EXPECT_NE(check.firstFault(), "") << c.name;
    }
}

TEST(SignalCheck, AnAnnouncedBreakIsCountedApartOnce) {
    LoopbackCheck check(24, 0);
    Feed(check, Frames(0, 50));
    check.expectBreak();
    Feed(check, Frames(80, 100));
    Feed(check, Frames(110, 120)); // a second jump is a loss again
    EXPECT_EQ(check.expectedBreaks(), 1u);
    EXPECT_EQ(check.skippedAtBreaks(), 30u);
    EXPECT_EQ(check.skipped(), 10u);
}

TEST(SignalCheck, FramesOfAnEarlierStreamBeforeThisOnesFirstAreStale) {
    const std::uint64_t base = std::uint64_t{1} << 26;
    LoopbackCheck check(24, base);
    Feed(check, Frames(1000, 1010)); // the stream before this one
    Feed(check, Frames(base, base + 100));
    EXPECT_TRUE(check.bitExact()) << check.firstFault();
    EXPECT_EQ(check.stale(), 10u);
    EXPECT_EQ(*check.lastIndex(), 99u);
}

TEST(SignalCheck, RoundTripIsWhatTheDriverTookAndHasNotDelivered) {
    rig::SignalStream stream(24, 0);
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

} // namespace
} // namespace e2e

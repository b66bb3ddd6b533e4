// The playback path: sources and their consumption, the mix cases (one source, saturation, masks,
// mix-all, exclusive routing), ASIO pre-roll per rate, loop-back feeding, packing at 24 and 16 bits,
// peaks, the render notifications and the ASIO output write, with the faults: flushes that publish
// unwritten samples, the mix cleared outside the lock, client buffers read past their room.
#include "tests/usbdriver/engine_fixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace veska::test {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

// Interleaved stereo frames of a ramp, exact at 24 bits.
std::vector<LONG> Stereo(ULONG frames) {
    return Ramp(frames, 0, 12);
}

class PlaybackTest : public EngineTest {
protected:
    void open(const EngineSettings& s = {}) {
        EngineTest::open(s);
        engine()->mixPending = 1; // past the first transfer after a start
    }
    // A wdmdriver render stream of `kind`: a stereo ring attached to both channels.
    SampleRing& attachRender(ULONG kind, ULONG mask = 3) {
        auto& r = renders_.emplace_back(std::make_unique<SampleRing>(16384, 2));
        engine()->clientRings[kind][0][0] = &r->ring;
        engine()->clientRings[kind][0][1] = &r->ring;
        engine()->channelMask[kind][0] = mask;
        return *r;
    }
    // An ASIO output channel pair whose host buffers hold `value` (half 0 and 1).
    void openAsioOutput(LONG left, LONG right, ULONG mask = 3) {
        host_[0].assign(2048, left);
        host_[1].assign(2048, right);
        for (ULONG ch = 0; ch < 2; ++ch)
            for (ULONG half = 0; half < 2; ++half)
                engine()->clientBuffers[ASIO][0][ch][half] = {host_[ch].data(), 1, 2048};
        engine()->channelMask[ASIO][0] = mask;
    }
    void mix(ULONG frames) {
        underLock(&engine()->outputLock, [&] { MixOutput(engine(), 0, frames); });
    }
    LONG mixed(ULONG ch, ULONG frame) { return engine()->mixBuffers[0][0][ch].address[2 * frame]; }

    std::vector<std::unique_ptr<SampleRing>> renders_;
    std::vector<LONG> host_[2];
};

TEST_F(PlaybackTest, OneMmeStreamPlays88FramesAndMovesItsRingBy176) {
    open({44100, 256, 4});
    SampleRing& render = attachRender(MME);
    render.push(Stereo(88));
    const std::vector<UCHAR> wire = completeOut(88);
    EXPECT_EQ(FromWire(wire, 3), Stereo(88));
    EXPECT_EQ(render.ring.readIndex, 176);
    EXPECT_EQ(GetRingFillCount(&render.ring), 0);
    // A ring with less than a transfer gives silence and is not consumed.
    render.push(Stereo(50));
    EXPECT_THAT(FromWire(completeOut(88), 3), Each(0));
    EXPECT_EQ(GetRingFillCount(&render.ring), 100);
}

TEST_F(PlaybackTest, TheFirstTransferAfterAStartIsSilent) {
    EngineTest::open({48000, 256, 4});
    SampleRing& render = attachRender(MME);
    render.push(Stereo(96));
    EXPECT_THAT(FromWire(completeOut(96), 3), Each(0));
    EXPECT_EQ(GetRingFillCount(&render.ring), 192);
    EXPECT_EQ(engine()->mixPending, 1u);
    EXPECT_EQ(FromWire(completeOut(96), 3), Stereo(96));
}

struct SaturationCase {
    LONG mme, asio, sum;
};

void PrintTo(const SaturationCase& c, std::ostream* os) {
    *os << std::hex << c.mme << "+" << c.asio;
}

class MixSaturationTest : public PlaybackTest, public ::testing::WithParamInterface<SaturationCase> {};

TEST_P(MixSaturationTest, TwoSourcesAddWithSaturation) {
    const SaturationCase& c = GetParam();
    open({44100, 256, 4});
    SampleRing& render = attachRender(MME);
    render.push(std::vector<LONG>(2 * 88, c.mme));
    openAsioOutput(c.asio, c.asio);
    for (ULONG half : {0u, 1u}) // heard from the second request at 44.1 kHz
        ASSERT_EQ(AsioWriteOutput(engine(), half, 1), STATUS_SUCCESS);
    mix(88);
    for (ULONG f : {0u, 87u}) {
        EXPECT_EQ(mixed(0, f), c.sum);
        EXPECT_EQ(mixed(1, f), c.sum);
    }
    EXPECT_EQ(GetRingFillCount(&engine()->asioOutRing), 1024 - 176);
}

INSTANTIATE_TEST_SUITE_P(Cases, MixSaturationTest,
                         ::testing::Values(SaturationCase{0x7000 << 16, 0x7000 << 16, 0x7FFFFFFF},
                                           SaturationCase{-0x70000000, -0x70000000, LONG(0x80000000)},
                                           SaturationCase{0x7FFFFF00, 0x100, 0x7FFFFFFF},
                                           SaturationCase{LONG(0x80000000), -1, LONG(0x80000000)},
                                           SaturationCase{0x70000000, -0x10000000, 0x60000000},
                                           SaturationCase{0x12340000, 0x00005678, 0x12345678}));

TEST_F(PlaybackTest, AKindWithMaskZeroIsSkippedEvenWhenRouted) {
    open();
    SampleRing& dolby = attachRender(MMEDOLBY, 0);
    dolby.push(Stereo(88));
    RoutingEntry& r = routing(MMEDOLBY, 0);
    r.route = 1;
    r.targetKind = MME;
    r.targetChannel = 0;
    mix(88);
    EXPECT_EQ(mixed(0, 0), 0);
    EXPECT_EQ(GetRingFillCount(engine()->loopbackRings[MME][0]), 0);
    EXPECT_EQ(GetRingFillCount(&dolby.ring), 176);
}

TEST_F(PlaybackTest, MixAllTakesBothChannelsOfEveryActiveKind) {
    open();
    SampleRing& render = attachRender(MME, 1); // only the left channel open
    render.push(Stereo(88));
    SampleRing& dolby = attachRender(MMEDOLBY, 2);
    engine()->clientRings[MMEDOLBY][0][0] = nullptr; // no source for the left channel: silent
    dolby.push(std::vector<LONG>(2 * 88, 0x1000));
    engine()->config.mixAllFlag = 1;
    mix(88);
    EXPECT_EQ(mixed(0, 5), Stereo(88)[10]);
    EXPECT_EQ(mixed(1, 5), SaturatingAdd(Stereo(88)[11], 0x1000));
    // The left channel alone does not consume a stereo ring: the advance belongs to its last channel.
    EXPECT_EQ(GetRingFillCount(&render.ring), 176);
    EXPECT_EQ(GetRingFillCount(&dolby.ring), 0);
}

TEST_F(PlaybackTest, OnlyTheLeftChannelOfAStereoRingLeavesItsReadIndex) {
    open();
    SampleRing& render = attachRender(MME, 1);
    render.push(Stereo(88));
    mix(88);
    EXPECT_EQ(mixed(0, 87), Stereo(88)[174]);
    EXPECT_EQ(mixed(1, 87), 0);
    EXPECT_EQ(render.ring.readIndex, 0);
}

TEST_F(PlaybackTest, ExclusiveRoutingSendsTheChannelOnlyToItsLoopbackRing) {
    open();
    SampleRing& render = attachRender(MME);
    render.push(Stereo(88));
    RoutingEntry& left = routing(MME, 0);
    left = {1, 0, MME, 1, 0, 1, -1};
    markStreaming();
    const std::vector<LONG> played = FromWire(completeOut(88), 3);
    for (ULONG f = 0; f < 88; ++f) {
        ASSERT_EQ(played[2 * f], 0) << f;
        ASSERT_EQ(played[2 * f + 1], Stereo(88)[2 * f + 1]) << f;
    }
    EXPECT_EQ(status()->peak[PEAK_PLAYBACK_LEFT], 0);
    std::vector<LONG> looped(88);
    ASSERT_EQ(ReadRingBuffer(engine()->loopbackRings[MME][0], looped.data(), 88), 88);
    for (ULONG f = 0; f < 88; ++f)
        ASSERT_EQ(looped[f], Stereo(88)[2 * f]) << f;
    EXPECT_EQ(engine()->loopbackFed[MME][0], 1u);
}

TEST_F(PlaybackTest, TwoSourcesRoutedToOneTargetAddInItsRing) {
    open();
    SampleRing& render = attachRender(MME, 1);
    render.push(std::vector<LONG>(2 * 88, 0x60000000));
    openAsioOutput(0x30000000, 0, 1);
    AsioWriteOutput(engine(), 0, 1);
    AsioWriteOutput(engine(), 1, 1); // past the pre-roll
    routing(MME, 0) = {1, 0, ASIO, 0, 1, 0, -1};
    routing(ASIO, 0) = {1, 0, ASIO, 0, 1, 0, -1};
    routing(ASIO, 1) = {1, 0, 9, 0, 0, 0, -1}; // a target outside the table is ignored
    mix(88);
    std::vector<LONG> looped(88);
    ASSERT_EQ(ReadRingBuffer(engine()->loopbackRings[ASIO][1], looped.data(), 100), 88);
    EXPECT_THAT(looped, Each(0x7FFFFFFF));
}

// The ASIO source stays silent while preRollCount is not above preRollPeriods: the mixes after the
// first preRollPeriods output-ready requests are silent, from request preRollPeriods + 1 on the host's
// samples are heard.
struct PreRollCase {
    ULONG rate, bufferSize, silentRequests;
};

void PrintTo(const PreRollCase& c, std::ostream* os) {
    *os << c.rate << "Hz_size" << c.bufferSize;
}

class AsioPreRollTest : public PlaybackTest, public ::testing::WithParamInterface<PreRollCase> {};

TEST_P(AsioPreRollTest, HostSamplesAreHeardAfterThePreRoll) {
    const PreRollCase& c = GetParam();
    open({c.rate, c.bufferSize, 4});
    openAsioOutput(0x2000000, 0x3000000);
    // Queue enough for every mix, whatever the period size.
    std::vector<LONG> queued;
    for (ULONG i = 0; i < 2048; ++i)
        queued.insert(queued.end(), {0x2000000, 0x3000000});
    WriteRingBuffer(&engine()->asioOutRing, queued.data(), static_cast<LONG>(queued.size()));
    const ULONG frames = engine()->samplesPerOutUrb;
    for (ULONG request = 1; request <= c.silentRequests + 1; ++request) {
        SCOPED_TRACE(request);
        ASSERT_EQ(AsioWriteOutput(engine(), request % 2, 1), STATUS_SUCCESS);
        mix(frames);
        EXPECT_EQ(mixed(0, 0), request <= c.silentRequests ? 0 : 0x2000000);
        EXPECT_EQ(mixed(1, frames - 1), request <= c.silentRequests ? 0 : 0x3000000);
        underLock(&engine()->outputLock, [&] { ClearPlaybackMix(engine(), frames); });
    }
}

INSTANTIATE_TEST_SUITE_P(PerRate, AsioPreRollTest,
                         ::testing::Values(PreRollCase{44100, 256, 1}, PreRollCase{44100, 32, 2},
                                           PreRollCase{48000, 256, 1}, PreRollCase{48000, 32, 2},
                                           PreRollCase{96000, 256, 2}, PreRollCase{96000, 32, 3}));

// The ASIO road as the bus drives it, one millisecond at a time: an IN packet of the device's frames
// (44 or 45 at 44.1 kHz), the host answering each delivered period with its output half, and an OUT
// transfer mixed every packetsPerOutUrb milliseconds (with the 44.1 kHz extra frame). Once the host's
// samples are heard, no transfer of the stream carries silence: the pre-roll keeps enough queued for
// the mixes that come before the next period.
struct AsioRoadCase {
    ULONG rate, bufferSize, bufferCount;
};

void PrintTo(const AsioRoadCase& c, std::ostream* os) {
    *os << c.rate << "Hz_size" << c.bufferSize << "_count" << c.bufferCount;
}

class AsioRoadTest : public PlaybackTest, public ::testing::WithParamInterface<AsioRoadCase> {};

TEST_P(AsioRoadTest, TheHostsOutputIsNeverCutOnceHeard) {
    const AsioRoadCase& c = GetParam();
    open({c.rate, c.bufferSize, c.bufferCount});
    markStreaming();
    openAsioOutput(0x2000000, 0x3000000);
    engine()->channelMask[ASIO][DIRECTION_CAPTURE] = 1;
    std::vector<LONG> input[2] = {std::vector<LONG>(c.bufferSize), std::vector<LONG>(c.bufferSize)};
    for (ULONG half = 0; half < 2; ++half)
        engine()->clientBuffers[ASIO][DIRECTION_CAPTURE][0][half] = {input[half].data(), 1, c.bufferSize};
    engine()->mixPending = 0; // a start: the first transfer is silent
    const ULONG packets = engine()->packetsPerOutUrb;
    ULONG counter = 0, heardAt = 0, silentAfter = 0;
    ULONG64 deviceFrames = 0;
    for (ULONG ms = 1; ms <= 2000; ++ms) {
        const ULONG64 due = static_cast<ULONG64>(ms) * c.rate / 1000;
        const ULONG periods = completeIn(std::vector<UCHAR>((due - deviceFrames) * 6, 0));
        deviceFrames = due;
        for (ULONG p = 0; p < periods; ++p)
            ASSERT_EQ(AsioWriteOutput(engine(), engine()->inputHalf ^ 1, 1), STATUS_SUCCESS);
        if (ms % packets != 0)
            continue;
        counter += packets; // as the OUT completion counts its packets for the extra frame
        const ULONG frames = engine()->samplesPerOutUrb + (c.rate == 44100 && counter >= 10 ? 1 : 0);
        if (counter >= 10)
            counter -= 10;
        const std::vector<UCHAR> wire = completeOut(frames);
        const bool heard = wire[2] != 0; // the top byte of the first left sample
        if (heard && heardAt == 0)
            heardAt = ms;
        else if (!heard && heardAt != 0)
            ++silentAfter;
    }
    EXPECT_NE(heardAt, 0u);
    EXPECT_EQ(silentAfter, 0u) << "silent transfers after the host was heard at " << heardAt << " ms";
}

INSTANTIATE_TEST_SUITE_P(RatesAndSizes, AsioRoadTest,
                         ::testing::Values(AsioRoadCase{44100, 256, 4}, AsioRoadCase{44100, 512, 2},
                                           AsioRoadCase{44100, 128, 10}, AsioRoadCase{48000, 256, 4},
                                           AsioRoadCase{96000, 512, 3}));

struct PackCase {
    ULONG bytesPerSample;
    LONG sample;
    std::vector<UCHAR> wire;
};

void PrintTo(const PackCase& c, std::ostream* os) {
    *os << c.bytesPerSample * 8 << "bit_" << std::hex << c.sample;
}

class PackTest : public PlaybackTest, public ::testing::WithParamInterface<PackCase> {};

TEST_P(PackTest, KeepsTheTopBytesLittleEndian) {
    const PackCase& c = GetParam();
    open();
    engine()->playbackBytesPerSample = c.bytesPerSample;
    engine()->mixBuffers[0][0][0].address[2] = c.sample; // frame 1, left
    engine()->mixBuffers[0][0][1].address[2] = -1;       // frame 1, right
    HandTransfer t(engine(), DIRECTION_PLAYBACK, 0, 2);
    const ULONG b = c.bytesPerSample;
    t.transfer.buffer[4 * b] = 0x5A; // past the two frames: not written
    underLock(&engine()->outputLock, [&] { PackOutputPackets(engine(), &t.transfer, 2); });
    EXPECT_EQ(std::vector<UCHAR>(t.transfer.buffer + 2 * b, t.transfer.buffer + 3 * b), c.wire);
    EXPECT_EQ(std::vector<UCHAR>(t.transfer.buffer + 3 * b, t.transfer.buffer + 4 * b),
              std::vector<UCHAR>(b, 0xFF));
    EXPECT_EQ(t.transfer.buffer[0], 0);
    EXPECT_EQ(t.transfer.buffer[4 * b], 0x5A);
}

INSTANTIATE_TEST_SUITE_P(TwentyFourAndSixteenBits, PackTest,
                         ::testing::Values(PackCase{3, 0x12345678, {0x56, 0x34, 0x12}},
                                           PackCase{2, 0x12345678, {0x34, 0x12}},
                                           PackCase{3, LONG(0x800000FF), {0x00, 0x00, 0x80}},
                                           PackCase{2, 0x7FFFFFFF, {0xFF, 0x7F}}));

TEST_F(PlaybackTest, PlaybackPeaksFollowTheMixAndReadZeroWithoutAStream) {
    open();
    SampleRing& render = attachRender(MME);
    std::vector<LONG> frames(2 * 88, 0);
    frames[20] = LONG(0x80000000);
    frames[41] = 0x20000000;
    render.push(frames);
    render.push(frames);
    status()->peak[PEAK_PLAYBACK_LEFT] = 50;
    completeOut(88);
    EXPECT_EQ(status()->peak[PEAK_PLAYBACK_LEFT], 0);
    EXPECT_EQ(status()->peak[PEAK_PLAYBACK_RIGHT], 0);
    markStreaming();
    completeOut(88);
    EXPECT_EQ(status()->peak[PEAK_PLAYBACK_LEFT], 127);
    EXPECT_EQ(status()->peak[PEAK_PLAYBACK_RIGHT], 32);
}

// Where a ring of three channels wraps inside a frame, each channel's frames are found in order.
struct WrapCase {
    LONG readIndex;
    ULONG channel;
};

void PrintTo(const WrapCase& c, std::ostream* os) {
    *os << "read" << c.readIndex << "_channel" << c.channel;
}

class FetchWrapTest : public PlaybackTest, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(FetchWrapTest, RegionsFollowTheChannelAcrossTheWrap) {
    const WrapCase& c = GetParam();
    open();
    SampleRing ring(16, 3);
    for (LONG i = 0; i < 16; ++i)
        ring.storage[static_cast<size_t>(i)] = 1000 + i; // slot numbers
    ring.ring.readIndex = c.readIndex;
    ring.ring.writeIndex = c.readIndex + 12;
    engine()->clientRings[MME][0][c.channel] = &ring.ring;
    SampleBuffer r1{}, r2{};
    ULONG n1 = 0, n2 = 0;
    underLock(&engine()->outputLock,
              [&] { EXPECT_EQ(FetchPlaybackSource(engine(), c.channel, &r1, &n1, &r2, &n2, MME, 4), 4u); });
    std::vector<LONG> got, expected;
    for (ULONG i = 0; i < n1; ++i)
        got.push_back(r1.address[i * r1.stride]);
    for (ULONG i = 0; i < n2; ++i)
        got.push_back(r2.address[i * r2.stride]);
    for (ULONG f = 0; f < 4; ++f)
        expected.push_back(1000 +
                           (c.readIndex + 3 * static_cast<LONG>(f) + static_cast<LONG>(c.channel)) % 16);
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(SplitFrames, FetchWrapTest,
                         ::testing::Values(WrapCase{14, 0}, WrapCase{14, 1}, WrapCase{15, 0}, WrapCase{15, 1},
                                           WrapCase{13, 0}, WrapCase{13, 1}, WrapCase{4, 1}));

// A loop-back ring without room for the transfer is not written, and its write index must not move
// over samples nobody wrote; its reader is asked to flush it.
TEST_F(PlaybackTest, ALoopbackRingWithoutRoomIsNotPublished) {
    open();
    SampleRing& render = attachRender(MME);
    render.push(Stereo(88));
    routing(MME, 0) = {1, 0, ASIO, 0, 0, 0, -1};
    WdmAudioRingBuffer* ring = engine()->loopbackRings[ASIO][0];
    std::vector<LONG> queued(4096 - 50, 0x11);
    ASSERT_EQ(WriteRingBuffer(ring, queued.data(), static_cast<LONG>(queued.size())), 4046);
    const LONG write = ring->writeIndex, read = ring->readIndex;
    mix(88);
    EXPECT_EQ(ring->writeIndex, write);
    EXPECT_EQ(ring->readIndex, read);
    EXPECT_EQ(engine()->loopbackRings[ASIO][0]->flushRequest, 1u);
    EXPECT_EQ(engine()->loopbackFed[ASIO][0], 0u);
    EXPECT_EQ(mixed(0, 0), Stereo(88)[0]); // the direct output still plays
}

// The ASIO ring's room is tested once for the whole period: a flush keeps both channels of the new
// period, never one new channel beside stale content.
TEST_F(PlaybackTest, AnAsioFlushKeepsBothChannelsOfThePeriod) {
    open({44100, 256, 4});
    openAsioOutput(0x100, 0x200);
    WdmAudioRingBuffer* ring = &engine()->asioOutRing;
    std::vector<LONG> stale(32768 - 100, 0xBAD);
    ASSERT_EQ(WriteRingBuffer(ring, stale.data(), static_cast<LONG>(stale.size())), 32668);
    ASSERT_EQ(AsioWriteOutput(engine(), 1, 1), STATUS_SUCCESS);
    std::vector<LONG> period(512);
    ASSERT_EQ(ReadRingBuffer(ring, period.data(), 1000), 512);
    for (ULONG f = 0; f < 256; ++f) {
        ASSERT_EQ(period[2 * f], 0x100) << f;
        ASSERT_EQ(period[2 * f + 1], 0x200) << f;
    }
    EXPECT_EQ(engine()->sourcePhase[ASIO][0][0], 1u);
}

TEST_F(PlaybackTest, TheAsioWriteFillsUnopenedChannelsWithSilenceAndKeepsToTheBufferRoom) {
    open({44100, 256, 4});
    openAsioOutput(0x100, 0x200, 1);
    engine()->clientBuffers[ASIO][0][0][0].capacity = 100;
    WdmAudioRingBuffer* ring = &engine()->asioOutRing;
    std::vector<LONG> stale(512, 0xBAD);
    WriteRingBuffer(ring, stale.data(), 512);
    ReadRingBuffer(ring, stale.data(), 512); // the slots hold stale samples now
    ASSERT_EQ(AsioWriteOutput(engine(), 0, 1), STATUS_SUCCESS);
    std::vector<LONG> period(512);
    ASSERT_EQ(ReadRingBuffer(ring, period.data(), 512), 512);
    for (ULONG f = 0; f < 256; ++f) {
        ASSERT_EQ(period[2 * f], f < 100 ? 0x100 : 0) << f;
        ASSERT_EQ(period[2 * f + 1], 0) << f;
    }
    // A disabled write and a half other than 0 and 1 write nothing.
    EXPECT_EQ(AsioWriteOutput(engine(), 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(AsioWriteOutput(engine(), 2, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GetRingFillCount(ring), 0);
}

// The mix buffer is cleared under outputLock right after packing; the notifications that run after
// the lock is released leave it alone (another completion may be mixing into it by then).
TEST_F(PlaybackTest, TheMixIsClearedUnderTheLockAndNotByTheNotifications) {
    open();
    SampleRing& render = attachRender(MME);
    render.push(Stereo(88));
    HandTransfer t(engine(), DIRECTION_PLAYBACK, 0, 2);
    underLock(&engine()->outputLock, [&] { RenderOutputTransfer(engine(), &t.transfer, 88); });
    const LONG* mixBase = engine()->mixBuffers[0][0][0].address;
    EXPECT_THAT(std::vector<LONG>(mixBase, mixBase + MIX_BUFFER_BYTES / 4), Each(0));

    engine()->mixBuffers[0][0][0].address[0] = 0x1234; // a second completion's mix in progress
    ULONG calls = 0;
    SetLinkNotifyCallback(
        core(), 0, 0, 6, [](ULONG, ULONG, PVOID c) { ++*static_cast<ULONG*>(c); }, &calls);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    NotifyRenderDone(engine());
    KeLowerIrql(irql);
    EXPECT_EQ(engine()->mixBuffers[0][0][0].address[0], 0x1234);
    EXPECT_EQ(calls, 1u);
}

TEST_F(PlaybackTest, RenderNotificationsCallPinZeroThenSix) {
    open();
    static std::vector<ULONG> order;
    order.clear();
    auto record = [](ULONG capture, ULONG pin, PVOID) { order.push_back(capture * 100 + pin); };
    int context = 0;
    SetLinkNotifyCallback(core(), 0, 0, 6, record, &context);
    SetLinkNotifyCallback(core(), 0, 0, 0, record, &context);
    SetLinkNotifyCallback(core(), 1, 0, 2, record, &context);
    SetLinkNotifyCallback(core(), 0, 1, 0, record, &context);
    SetLinkNotifyCallback(core(), 0, 16, 0, record, &context); // outside the table: ignored
    completeOut(88);
    EXPECT_THAT(order, ElementsAre(0u, 6u));
    SetLinkNotifyCallback(core(), 0, 0, 0, record, nullptr); // disabled again
    completeOut(88);
    EXPECT_THAT(order, ElementsAre(0u, 6u, 6u));
}

} // namespace
} // namespace veska::test

namespace veska::test {
namespace {

// Both completion sides on their own processors, as the bus runs them: the OUT side mixes a render
// stream into a loop-back ring and the ASIO ring's reader, the IN side reads the loop-back ring into
// the ASIO host's input and answers each period with an output write. The captured loop-back samples
// are only ever what the mix wrote or silence.
TEST_F(PlaybackTest, CaptureAndPlaybackCompletionsRunTogether) {
    open({48000, 64, 4});
    markStreaming();
    SampleRing& render = attachRender(MME);
    routing(MME, 0) = {1, 0, ASIO, 0, 0, 0, -1};
    routing(ASIO, 0) = {0, 1, 0, 0, 0, 0, -1};
    openAsioOutput(0x100, 0x200);
    engine()->channelMask[ASIO][1] = 1;
    std::vector<LONG> captured[2] = {std::vector<LONG>(64, 0), std::vector<LONG>(64, 0)};
    for (ULONG half = 0; half < 2; ++half)
        engine()->clientBuffers[ASIO][1][0][half] = {captured[half].data(), 1, 64};

    // The two sides run at once, kept within a few transfers of each other as the device's clock keeps
    // them: an OUT transfer carries 96 frames, an IN packet 48.
    constexpr int OUT_TRANSFERS = 1000, IN_PACKETS = 2000;
    std::atomic<int> outDone{0}, inDone{0};
    std::atomic<ULONG> badSamples{0}, loopedSamples{0};
    std::thread playback([&] {
        std::vector<LONG> block(2 * 96, 0x01000000);
        for (int j = 0; j < OUT_TRANSFERS; ++j) {
            while (inDone < 2 * j - 16)
                std::this_thread::yield();
            if (GetRingFreeCount(&render.ring) >= 192)
                WriteRingBuffer(&render.ring, block.data(), 192);
            HandTransfer t(engine(), DIRECTION_PLAYBACK, static_cast<ULONG>(j % 4), 2);
            underLock(&engine()->outputLock, [&] { RenderOutputTransfer(engine(), &t.transfer, 96); });
            ++outDone;
        }
    });
    std::thread capture([&] {
        const std::vector<UCHAR> wire = WireFrames(std::vector<LONG>(2 * 48, 0x00100000), 3);
        for (int i = 0; i < IN_PACKETS; ++i) {
            while (outDone < std::min(OUT_TRANSFERS, i / 2 + 1))
                std::this_thread::yield();
            HandTransfer t(engine(), DIRECTION_CAPTURE, 1);
            std::memcpy(t.transfer.buffer, wire.data(), wire.size());
            t.iso().IsoPacket[0] = {0, static_cast<ULONG>(wire.size()), 0};
            ULONG periods = 0;
            ULONG filled = 0;
            underLock(&engine()->inputLock, [&] {
                filled = engine()->inputHalf;
                UnpackInputPackets(engine(), &t.transfer);
                periods = DispatchInput(engine());
            });
            if (periods != 0) {
                for (LONG s : captured[filled]) {
                    badSamples += (s != 0 && s != 0x01000000) ? 1 : 0;
                    loopedSamples += s == 0x01000000 ? 1 : 0;
                }
                AsioWriteOutput(engine(), filled, 1);
            }
            ++inDone;
        }
    });
    playback.join();
    capture.join();
    EXPECT_EQ(badSamples.load(), 0u);
    EXPECT_GT(loopedSamples.load(), 0u);
}

} // namespace
} // namespace veska::test

// The capture path: wire conversion and unpacking into the input ring, period delivery to the ASIO
// halves and the Windows capture buffer and ring, loop-back capture with the input markers, peaks,
// notifications and the period event, and the room of the registered client buffers.
#include "tests/usbdriver/engine_fixture.h"
#include "usbdriver/engine_channels.h"

#include <gmock/gmock.h>

namespace veska::test {
namespace {

using ::testing::ElementsAre;

// Frames of the input ring after its read index, as pairs of samples.
std::vector<LONG> InputRingSamples(StreamEngine* e) {
    std::vector<LONG> out(static_cast<size_t>(GetRingFillCount(&e->inputRing)) / 4);
    PUCHAR first, second;
    LONG n1, n2;
    GetRingReadRegions(&e->inputRing, GetRingFillCount(&e->inputRing), &first, &n1, &second, &n2);
    std::memcpy(out.data(), first, static_cast<size_t>(n1));
    if (n2 != 0)
        std::memcpy(reinterpret_cast<PUCHAR>(out.data()) + n1, second, static_cast<size_t>(n2));
    return out;
}

struct WireCase {
    ULONG rate;
    std::vector<UCHAR> wire; // one frame: left then right
    LONG left, right;
};

void PrintTo(const WireCase& c, std::ostream* os) {
    *os << c.rate << "Hz_" << std::hex << c.left << "_" << c.right;
}

class WireConversionTest : public EngineTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(WireConversionTest, WireBytesBecomeTheTopOfTheSample) {
    const WireCase& c = GetParam();
    open({c.rate, 256, 4});
    completeIn(c.wire);
    EXPECT_THAT(InputRingSamples(engine()), ElementsAre(c.left, c.right));
}

INSTANTIATE_TEST_SUITE_P(
    TwentyFourAndSixteenBits, WireConversionTest,
    ::testing::Values(WireCase{44100, {0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF}, 0x12345600, LONG(0xFFFFFF00)},
                      WireCase{48000, {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F}, LONG(0x80000000), 0x7FFFFF00},
                      WireCase{96000, {0x01, 0x80, 0xFF, 0x7F}, LONG(0x80010000), 0x7FFF0000},
                      WireCase{96000, {0x34, 0x12, 0x00, 0x00}, 0x12340000, 0}));

TEST_F(EngineTest, A45FramePacketAdds360Elements) {
    open({44100, 256, 4});
    const std::vector<UCHAR> wire = WireFrames(Ramp(45), 3);
    ASSERT_EQ(wire.size(), 270u);
    completeIn(wire);
    EXPECT_EQ(GetRingFillCount(&engine()->inputRing), 360);
    EXPECT_EQ(InputRingSamples(engine()), Ramp(45));
}

TEST_F(EngineTest, UnpackCompactsThePacketAndIgnoresOtherPacketCounts) {
    open({44100, 256, 4});
    {
        HandTransfer t(engine(), DIRECTION_CAPTURE, 1);
        const std::vector<UCHAR> wire = WireFrames(Ramp(4), 3);
        std::memcpy(t.transfer.buffer + 100, wire.data(), wire.size());
        t.iso().IsoPacket[0] = {100, static_cast<ULONG>(wire.size()), 0};
        underLock(&engine()->inputLock, [&] { UnpackInputPackets(engine(), &t.transfer); });
        EXPECT_EQ(InputRingSamples(engine()), Ramp(4));
    }
    {
        // A packet length beyond the transfer is cut to the transfer.
        HandTransfer t(engine(), DIRECTION_CAPTURE, 2);
        t.transfer.length = 60;
        t.iso().IsoPacket[0] = {0, 100000, 0};
        underLock(&engine()->inputLock, [&] { UnpackInputPackets(engine(), &t.transfer); });
        EXPECT_EQ(GetRingFillCount(&engine()->inputRing), (4 + 10) * 8);
    }
    {
        HandTransfer t(engine(), DIRECTION_CAPTURE, 3, 2);
        t.iso().IsoPacket[0] = {0, 60, 0};
        t.iso().IsoPacket[1] = {60, 60, 0};
        underLock(&engine()->inputLock, [&] { UnpackInputPackets(engine(), &t.transfer); });
        EXPECT_EQ(GetRingFillCount(&engine()->inputRing), (4 + 10) * 8);
    }
    EXPECT_EQ(UnpackInputPackets(engine(), nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(EngineTest, AFullInputRingIsFlushedAndAPartialGrantDropsTheRest) {
    open({44100, 256, 4});
    auto unpack = [&](const std::vector<LONG>& frames) {
        HandTransfer t(engine(), DIRECTION_CAPTURE, 0);
        const std::vector<UCHAR> wire = WireFrames(frames, 3);
        std::memcpy(t.transfer.buffer, wire.data(), wire.size());
        t.iso().IsoPacket[0] = {0, static_cast<ULONG>(wire.size()), 0};
        underLock(&engine()->inputLock, [&] { UnpackInputPackets(engine(), &t.transfer); });
    };
    // Nothing delivers periods here: 43 x 47 + 26 = 2047 frames leave room for one.
    for (int i = 0; i < 43; ++i)
        unpack(Ramp(47));
    unpack(Ramp(26));
    ASSERT_EQ(GetRingFreeCount(&engine()->inputRing), 8);
    // A partial grant takes the frame that fits and drops the rest.
    unpack(Ramp(5, 1000));
    EXPECT_EQ(GetRingFreeCount(&engine()->inputRing), 0);
    EXPECT_EQ(InputRingSamples(engine()).back(), Ramp(1, 1000)[1]);
    // Full now: the next packet flushes the ring and starts it afresh.
    unpack(Ramp(5, 2000));
    EXPECT_EQ(InputRingSamples(engine()), Ramp(5, 2000));
}

TEST_F(EngineTest, AFirstPeriodOf64FramesComesWithThe512thElement) {
    open({48000, 64, 4});
    ULONG calls = 0;
    SetLinkNotifyCallback(
        core(), 1, 0, 2, [](ULONG, ULONG, PVOID c) { ++*static_cast<ULONG*>(c); }, &calls);
    EXPECT_EQ(completeIn(WireFrames(Ramp(48), 3)), 0u); // 384 elements
    EXPECT_EQ(completeIn(WireFrames(Ramp(16), 3)), 1u); // 512
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(GetRingFillCount(&engine()->inputRing), 0);
    // At 96 kHz one packet can carry more than a 32-frame period: several periods in one completion.
    SetLinkNotifyCallback(core(), 1, 0, 2, nullptr, nullptr);
}

// Each period delivered is counted in the status block's asioPeriod word with the half it filled, so
// that an ASIO client serves every one even when their period event signals merge.
TEST_F(EngineTest, SeveralPeriodsInOneCompletion) {
    open({96000, 32, 4});
    EXPECT_EQ(status()->asioPeriod, 0u);
    EXPECT_EQ(completeIn(WireFrames(Ramp(98), 2)), 3u);
    EXPECT_EQ(GetRingFillCount(&engine()->inputRing), 2 * 8);
    EXPECT_EQ(AsioPeriodCount(status()->asioPeriod), 3u);
    EXPECT_EQ(AsioPeriodHalf(status()->asioPeriod), 0u) << "periods 1, 2, 3 filled halves 0, 1, 0";
    EXPECT_EQ(completeIn(WireFrames(Ramp(46), 2)), 1u);
    EXPECT_EQ(status()->asioPeriod, AsioPeriodWord(4, 1));
}

// The most periods one completion can deliver, for the client to know whether two halves hold them.
TEST_F(EngineTest, ThePeriodsOneCompletionCanDeliverAreShown) {
    const struct {
        ULONG rate, size, periods;
    } table[] = {
        {44100, 32, 2}, {48000, 32, 2}, {96000, 32, 4},  {96000, 48, 3},
        {96000, 64, 2}, {96000, 97, 2}, {44100, 256, 1}, {48000, 1024, 1},
    };
    for (const auto& row : table) {
        open({row.rate, row.size, 4});
        EXPECT_EQ(status()->asioPeriodsPerTransfer, row.periods) << row.rate << " Hz, " << row.size;
        TearDownEngineBuffers(engine());
    }
}

struct PeakCase {
    const char* name;
    LONG left, right;
    bool streaming;
    UCHAR peakLeft, peakRight;
};

void PrintTo(const PeakCase& c, std::ostream* os) {
    *os << c.name;
}

class CapturePeakTest : public EngineTest, public ::testing::WithParamInterface<PeakCase> {};

TEST_P(CapturePeakTest, PeaksPerPeriod) {
    const PeakCase& c = GetParam();
    open({44100, 32, 4});
    if (c.streaming)
        markStreaming();
    std::vector<LONG> frames(2 * 32, 0);
    frames[10] = c.left;
    frames[21] = c.right;
    completeIn(WireFrames(frames, 3));
    EXPECT_EQ(status()->peak[PEAK_CAPTURE_LEFT], c.peakLeft);
    EXPECT_EQ(status()->peak[PEAK_CAPTURE_RIGHT], c.peakRight);
    EXPECT_EQ(status()->peak[PEAK_PLAYBACK_LEFT], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CapturePeakTest,
    ::testing::Values(PeakCase{"mostNegativeIs127", LONG(0x80000000), 0x40000000, true, 127, 64},
                      PeakCase{"silenceIsZero", 0, 0, true, 0, 0},
                      PeakCase{"smallNegative", -0x01000000, 0x00FFFF00, true, 0, 0},
                      PeakCase{"noStreamIsZero", LONG(0x80000000), 0x7FFFFF00, false, 0, 0}),
    [](const ::testing::TestParamInfo<PeakCase>& info) { return info.param.name; });

// A period of 100 frames wraps the end of the 16384-byte ring after 20 periods: it is read across both
// regions, in order.
TEST_F(EngineTest, APeriodThatWrapsTheInputRingIsReadAcrossBothRegions) {
    open({44100, 100, 4});
    engine()->channelMask[ASIO][1] = 3;
    std::vector<LONG> left(100, 0), right(100, 0);
    engine()->clientBuffers[ASIO][1][0][0] = {left.data(), 1, 100};
    engine()->clientBuffers[ASIO][1][0][1] = {left.data(), 1, 100};
    engine()->clientBuffers[ASIO][1][1][0] = {right.data(), 1, 100};
    engine()->clientBuffers[ASIO][1][1][1] = {right.data(), 1, 100};
    ULONG frame = 0, periods = 0;
    while (periods < 21) {
        periods += completeIn(WireFrames(Ramp(44, frame), 3));
        frame += 44;
    }
    // Period 20 (frames 2000..2099) wrapped at byte 16384 = frame 2048.
    std::vector<LONG> expected = Ramp(100, 2000);
    for (ULONG i = 0; i < 100; ++i) {
        ASSERT_EQ(left[i], expected[2 * i]) << i;
        ASSERT_EQ(right[i], expected[2 * i + 1]) << i;
    }
}

TEST_F(EngineTest, AsioHalvesFlipAndTheNotificationsPrecedeThePeriodEvent) {
    open({44100, 32, 4});
    engine()->channelMask[ASIO][1] = 1;
    std::vector<LONG> half0(32, 7), half1(32, 7);
    engine()->clientBuffers[ASIO][1][0][0] = {half0.data(), 1, 32};
    engine()->clientBuffers[ASIO][1][0][1] = {half1.data(), 1, 32};
    KEVENT period;
    KeInitializeEvent(&period, NotificationEvent, FALSE);
    core()->asioPeriodEvent = &period;

    struct Log {
        std::vector<ULONG> pins;
        KEVENT* event;
        std::vector<LONG> eventStateAtCall;
    } log{{}, &period, {}};
    auto record = [](ULONG capture, ULONG pin, PVOID c) {
        auto* l = static_cast<Log*>(c);
        l->pins.push_back(capture * 100 + pin);
        l->eventStateAtCall.push_back(KeReadStateEvent(l->event));
    };
    SetLinkNotifyCallback(core(), 1, 0, 6, record, &log);
    SetLinkNotifyCallback(core(), 1, 0, 2, record, &log);
    SetLinkNotifyCallback(core(), 1, 0, 3, record, &log);    // not a capture entry the engine calls
    SetLinkNotifyCallback(core(), 0, 0, 0, record, &log);    // a render entry
    SetLinkNotifyCallback(core(), 1, 1, 2, record, nullptr); // null context: stored, never called

    EXPECT_EQ(completeIn(WireFrames(Ramp(32), 3)), 1u);
    EXPECT_THAT(log.pins, ElementsAre(102u, 106u));
    EXPECT_THAT(log.eventStateAtCall, ElementsAre(0, 0));
    EXPECT_EQ(KeReadStateEvent(&period), 1);
    EXPECT_EQ(status()->asioHalf, 0u);
    EXPECT_EQ(half0[31], Ramp(32)[62]);
    EXPECT_EQ(half1[0], 7);

    KeClearEvent(&period);
    EXPECT_EQ(completeIn(WireFrames(Ramp(32, 32), 3)), 1u);
    EXPECT_EQ(status()->asioHalf, 1u);
    EXPECT_EQ(half1[0], Ramp(1, 32)[0]);
    EXPECT_EQ(engine()->inputHalf, 0u);
    EXPECT_EQ(KeReadStateEvent(&period), 1);
    core()->asioPeriodEvent = nullptr;

    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    EXPECT_EQ(SignalAsioPeriodEvent(core()), 0u);
    KeLowerIrql(irql);
}

struct LoopbackCaptureCase {
    const char* name;
    ULONG channel;
    LONG marker;
    ULONG ringSamples;   // loop-back samples queued (value 0x100 << 8 each)
    bool expectPhysical; // the marked physical channel is added
};

void PrintTo(const LoopbackCaptureCase& c, std::ostream* os) {
    *os << c.name;
}

class LoopbackCaptureTest : public EngineTest, public ::testing::WithParamInterface<LoopbackCaptureCase> {};

// ASIO capture with takeLoopback: the loop-back ring in place of the physical input, plus the physical
// channel the marker names when it is not the channel's own; a short ring leaves the rest silent.
TEST_P(LoopbackCaptureTest, TakesTheRingAndTheMarkedInput) {
    const LoopbackCaptureCase& c = GetParam();
    open({44100, 32, 4});
    const ULONG ch = c.channel;
    engine()->channelMask[ASIO][1] = 1u << ch;
    routing(ASIO, ch).takeLoopback = 1;
    routing(ASIO, ch).inputMarker = c.marker;
    std::vector<LONG> buffer(32, -5);
    engine()->clientBuffers[ASIO][1][ch][0] = {buffer.data(), 1, 32};
    WdmAudioRingBuffer* ring = engine()->loopbackRings[ASIO][ch];
    std::vector<LONG> queued(c.ringSamples, 0x10000);
    ASSERT_EQ(WriteRingBuffer(ring, queued.data(), static_cast<LONG>(queued.size())), LONG(c.ringSamples));

    const std::vector<LONG> input = Ramp(32);
    EXPECT_EQ(completeIn(WireFrames(input, 3)), 1u);
    for (ULONG i = 0; i < 32; ++i) {
        LONG expected = i < c.ringSamples ? 0x10000 : 0;
        if (c.expectPhysical)
            expected += input[2 * i + static_cast<ULONG>(c.marker)];
        ASSERT_EQ(buffer[i], expected) << i;
    }
    // What was taken is zeroed in the ring and consumed.
    EXPECT_EQ(GetRingFillCount(ring), c.ringSamples > 32 ? LONG(c.ringSamples - 32) : 0);
    EXPECT_EQ(reinterpret_cast<LONG*>(ring->buffer)[0], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoopbackCaptureTest,
    ::testing::Values(LoopbackCaptureCase{"emptyRingLeftWithMarkerOne", 0, 1, 0, true},
                      LoopbackCaptureCase{"emptyRingLeftWithOwnMarker", 0, 0, 0, false},
                      LoopbackCaptureCase{"emptyRingNoMarker", 0, -1, 0, false},
                      LoopbackCaptureCase{"shortRingRightWithMarkerZero", 1, 0, 20, true},
                      LoopbackCaptureCase{"fullPeriodRight", 1, -1, 40, false}),
    [](const ::testing::TestParamInfo<LoopbackCaptureCase>& info) { return info.param.name; });

// The loop-back copy into wdmdriver's interleaved capture buffer keeps the buffer's stride.
TEST_F(EngineTest, LoopbackCaptureKeepsTheClientStride) {
    open({44100, 32, 4});
    engine()->channelMask[MME][1] = 2;
    routing(MME, 1).takeLoopback = 1;
    routing(MME, 1).inputMarker = -1;
    std::vector<LONG> interleaved(64, -9);
    engine()->clientBuffers[MME][1][1][0] = {interleaved.data() + 1, 2, 32};
    std::vector<LONG> queued;
    for (LONG i = 0; i < 32; ++i)
        queued.push_back((i + 1) << 12);
    WriteRingBuffer(engine()->loopbackRings[MME][1], queued.data(), 32);
    completeIn(WireFrames(Ramp(32), 3));
    for (ULONG i = 0; i < 32; ++i) {
        EXPECT_EQ(interleaved[2 * i + 1], queued[i]) << i;
        EXPECT_EQ(interleaved[2 * i], -9) << i;
    }
}

TEST_F(EngineTest, WindowsCaptureFillsItsBufferAndRing) {
    open({44100, 32, 4});
    SampleRing ring(256, 2);
    std::vector<LONG> buffer(64, 0);
    engine()->clientRings[MME][1][0] = &ring.ring;
    engine()->clientRings[MME][1][1] = &ring.ring;
    engine()->clientBuffers[MME][1][0][0] = {buffer.data(), 2, 32};
    engine()->clientBuffers[MME][1][1][0] = {buffer.data() + 1, 2, 32};

    // Only channel 1 open: the buffer gets it, the ring gets nothing.
    engine()->channelMask[MME][1] = 2;
    completeIn(WireFrames(Ramp(32), 3));
    EXPECT_EQ(buffer[1], Ramp(32)[1]);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(GetRingFillCount(&ring.ring), 0);

    // Both open: one interleaved period goes into the ring.
    engine()->channelMask[MME][1] = 3;
    completeIn(WireFrames(Ramp(32, 32), 3));
    EXPECT_EQ(ring.drain(), Ramp(32, 32));
}

// A client buffer registered for fewer samples than the period is written only within its room.
TEST_F(EngineTest, ClientBuffersAreWrittenOnlyWithinTheirCapacity) {
    open({44100, 64, 4});
    engine()->channelMask[ASIO][1] = 3;
    engine()->channelMask[MME][1] = 1;
    std::vector<LONG> asioLeft(64, 0x55), asioRight(64, 0x55), wdm(128, 0x55);
    engine()->clientBuffers[ASIO][1][0][0] = {asioLeft.data(), 1, 16};
    engine()->clientBuffers[ASIO][1][1][0] = {asioRight.data(), 1, 16};
    routing(ASIO, 1).takeLoopback = 1;
    routing(ASIO, 1).inputMarker = 0;
    engine()->clientBuffers[MME][1][0][0] = {wdm.data(), 2, 10};
    SampleRing ring(256, 2);
    engine()->clientRings[MME][1][0] = &ring.ring;

    completeIn(WireFrames(Ramp(64), 3));
    const std::vector<LONG> input = Ramp(64);
    EXPECT_EQ(asioLeft[15], input[30]);
    EXPECT_EQ(asioLeft[16], 0x55);
    EXPECT_EQ(asioRight[15], input[30]); // loop-back (empty) plus physical channel 0
    EXPECT_EQ(asioRight[16], 0x55);
    EXPECT_EQ(wdm[18], input[18]);
    EXPECT_EQ(wdm[20], 0x55);
    EXPECT_EQ(GetRingFillCount(&ring.ring), 20); // capacity x stride samples
}

// A flush that the playback side asked for is done by the reader before it takes the ring.
TEST_F(EngineTest, TheReaderFlushesALoopbackRingOnRequest) {
    open({44100, 32, 4});
    engine()->channelMask[ASIO][1] = 1;
    routing(ASIO, 0).takeLoopback = 1;
    routing(ASIO, 0).inputMarker = -1;
    std::vector<LONG> buffer(32, 0);
    engine()->clientBuffers[ASIO][1][0][0] = {buffer.data(), 1, 32};
    std::vector<LONG> stale(100, 0x300);
    WriteRingBuffer(engine()->loopbackRings[ASIO][0], stale.data(), 100);
    RequestLoopbackFlush(engine(), ASIO, 0);
    completeIn(WireFrames(Ramp(32), 3));
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(GetRingFillCount(engine()->loopbackRings[ASIO][0]), 0);
    EXPECT_EQ(engine()->loopbackRings[ASIO][0]->flushRequest, 0u);
}

} // namespace
} // namespace veska::test

namespace veska::test {
namespace {

// Clearing the client buffers does not reset wdmdriver's capture ring under its reader (which may be
// copying out of it that moment): the reader is asked to flush, and does so at its next read.
TEST_F(EngineTest, ClearingClientBuffersAsksTheCaptureRingsReaderToFlush) {
    open({44100, 32, 4});
    SampleRing ring(256, 2);
    engine()->clientRings[MME][DIRECTION_CAPTURE][0] = &ring.ring;
    const std::vector<LONG> frames = Ramp(40);
    ring.push(frames);

    // wdmdriver takes its read regions and copies, and meanwhile the channel closes.
    PUCHAR first = nullptr, second = nullptr;
    LONG firstCount = 0, secondCount = 0;
    const LONG taken = GetRingReadRegions(&ring.ring, 32, &first, &firstCount, &second, &secondCount);
    ASSERT_EQ(taken, 32);
    ClearClientBuffers(engine(), MME, DIRECTION_CAPTURE, 0);
    const std::vector<LONG> copied(reinterpret_cast<LONG*>(first), reinterpret_cast<LONG*>(first) + taken);
    EXPECT_EQ(copied, std::vector<LONG>(frames.begin(), frames.begin() + taken))
        << "cleared under its reader";
    AdvanceReadIndex(&ring.ring, taken);
    EXPECT_EQ(GetRingFillCount(&ring.ring), 80 - 32);

    // Its next read finds the ring flushed.
    std::vector<LONG> next(64);
    EXPECT_EQ(ReadRingBuffer(&ring.ring, next.data(), 64), 0);
    EXPECT_EQ(GetRingFillCount(&ring.ring), 0);
}

} // namespace
} // namespace veska::test

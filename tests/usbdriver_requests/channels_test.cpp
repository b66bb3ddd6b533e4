// Opening and closing channels with the start and stop of streaming, through the engine operations
// and the stream group's requests; the period size request and the active stream query.
#include "tests/usbdriver_requests/request_test.h"

#include "platform/sim/clock.h"
#include "platform/sim/usb.h"
#include "usbdriver/device_requests.h"
#include "usbdriver/engine_channels.h"
#include "usbdriver/engine_settings.h"
#include "usbdriver/shared_fields.h"
#include "usbdriver/stream_engine.h"

#include <cstring>
#include <gtest/gtest.h>

namespace veska::test {
namespace {

using ChannelsTest = RequestTest;

// The stream flag and the streams themselves must both be up, so a false result can mean that only
// one of them is down. Tests that expect a full stop therefore also check the flag against 0
// directly.
bool Streaming(StreamEngine* engine) {
    return LoadAcquire(engine->streaming) != 0 && StreamsRunning(engine);
}

// Each channel owns one bit of its kind and direction's mask: opening channel 0 gives 1, and
// adding channel 1 gives 1 | 2 = 3. The first open also queues transfers in both directions, 10 in
// and 4 out.
TEST_F(ChannelsTest, TheFirstOpenStartsBothStreamsAndTheNextOnlySetsItsBit) {
    ASSERT_FALSE(Streaming(engine()));
    SetChannelActive(engine(), MME, DIRECTION_PLAYBACK, 0, 1);
    EXPECT_TRUE(Streaming(engine()));
    EXPECT_EQ(InTransfersQueued(), 10u);
    EXPECT_EQ(OutTransfersQueued(), 4u);
    EXPECT_EQ(engine()->channelMask[MME][DIRECTION_PLAYBACK], 1u);
    // The mask would read 3 even if the second open had restarted the streams, so the record's
    // pointer is kept to compare.
    IsoStream* in = engine()->inStream;
    SetChannelActive(engine(), MME, DIRECTION_PLAYBACK, 1, 1);
    EXPECT_EQ(engine()->channelMask[MME][DIRECTION_PLAYBACK], 3u);
    EXPECT_EQ(engine()->inStream, in); // not restarted
}

TEST_F(ChannelsTest, ClosingTheLastChannelLeavesTheStreamsRunning) {
    SetChannelActive(engine(), MME, DIRECTION_PLAYBACK, 0, 1);
    // A nonzero peak is planted so that the zero read at the end must come from the close.
    rig().status()->peak[0] = 50;
    SetChannelActive(engine(), MME, DIRECTION_PLAYBACK, 0, 0);
    EXPECT_EQ(AnyChannelActive(engine()), 0u);
    EXPECT_TRUE(Streaming(engine()));
    EXPECT_EQ(rig().status()->peak[0], 0);
}

// The status pointer is taken away and put back after the last check. The checks are EXPECTs,
// which carry on after a failure; an ASSERT could leave the test early with the engine still
// missing its block.
TEST_F(ChannelsTest, WithoutAStatusBlockOpensDoNothing) {
    DeviceStatusBlock* status = engine()->status;
    engine()->status = nullptr;
    EXPECT_EQ(SetChannelActive(engine(), MME, DIRECTION_PLAYBACK, 0, 1), 0u);
    EXPECT_EQ(engine()->channelMask[MME][DIRECTION_PLAYBACK], 0u);
    EXPECT_EQ(SetEngineBufferCount(engine(), 6), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ReapplyLinkRate(engine(), 48000), STATUS_UNSUCCESSFUL);
    // Without the block the two getters still answer: the period falls back to 256, and the rate
    // query hands back the caller's own default, here a number that is no usual rate.
    EXPECT_EQ(GetBufferFrames(engine()), 256u);
    EXPECT_EQ(GetCurrentSampleRate(engine(), 12345), 12345u);
    engine()->status = status;
}

TEST_F(ChannelsTest, AFailedStartLeavesTheChannelClosed) {
    vdev::RequestFault setInterface;
    setInterface.bmRequestType = 0x01; // standard, to an interface
    setInterface.bRequest = 0x0B;      // SET_INTERFACE: no alternate setting can be selected
    rig().device().addRequestFault(setInterface);
    EXPECT_EQ(SetChannelActive(engine(), ASIO, DIRECTION_CAPTURE, 1, 1), 0u);
    // The stall count proves that the open got as far as the faulted request and was not turned
    // down earlier for some other reason.
    EXPECT_GT(rig().device().counters().stalls, 0u);
    EXPECT_EQ(engine()->channelMask[ASIO][DIRECTION_CAPTURE], 0u);
    EXPECT_FALSE(Streaming(engine()));
    rig().device().clearRequestFaults();
}

// A playback channel of another kind is opened first, so the streams already run when the ASIO
// channel opens. The three resets checked at the end thus belong to the ASIO open and not to a
// stream start.
TEST_F(ChannelsTest, OpeningAnAsioChannelWhileStreamingRestartsThePreRoll) {
    SetChannelActive(engine(), MME, DIRECTION_PLAYBACK, 0, 1);
    engine()->preRollCount = 5;
    engine()->status->asioHalf = 1;
    // Emptying the ring first makes its content exactly the 8 samples written next, which the open
    // must then discard along with the count of 5 and the half of 1.
    ResetRingBuffer(&engine()->asioOutRing);
    static const LONG samples[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    WriteRingBuffer(&engine()->asioOutRing, const_cast<LONG*>(samples), 8);
    SetChannelActive(engine(), ASIO, DIRECTION_PLAYBACK, 0, 1);
    EXPECT_EQ(engine()->preRollCount, 0u);
    EXPECT_EQ(engine()->status->asioHalf, 0u);
    EXPECT_EQ(GetRingFillCount(&engine()->asioOutRing), 0);
}

// The channel that closes is MME playback 0, while the buffers belong to ASIO capture 0 and MME
// capture 1. Their clearing shows that the close walks over all registrations and not just its
// own.
TEST_F(ChannelsTest, ClosingWhileOthersAreOpenZeroesEveryRegisteredClientBuffer) {
    static LONG asio[2][256];
    static LONG wdm[512];
    for (auto& half : asio)
        std::fill(std::begin(half), std::end(half), 0x1111);
    std::fill(std::begin(wdm), std::end(wdm), 0x2222);
    SetClientBuffer(engine(), ASIO, DIRECTION_CAPTURE, 0, 0, asio[0], 1, 256);
    SetClientBuffer(engine(), ASIO, DIRECTION_CAPTURE, 0, 1, asio[1], 1, 256);
    // Channel 1 of an interleaved pair starts one sample in and steps by 2, so frame i lies at
    // wdm[2 * i + 1] and frame 255 at wdm[511], the array's last element.
    SetClientBuffer(engine(), MME, DIRECTION_CAPTURE, 1, 0, wdm + 1, 2, 256);
    // ASIO capture stays open throughout, which makes the close below one that leaves another
    // channel active.
    SetChannelActive(engine(), ASIO, DIRECTION_CAPTURE, 0, 1);
    SetChannelActive(engine(), MME, DIRECTION_PLAYBACK, 0, 1);
    SetChannelActive(engine(), MME, DIRECTION_PLAYBACK, 0, 0);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(asio[0][i], 0) << i;
        ASSERT_EQ(asio[1][i], 0) << i;
        ASSERT_EQ(wdm[2 * i + 1], 0) << i;
        ASSERT_EQ(wdm[2 * i], 0x2222) << i; // the other channel of the interleaved buffer is not its
    }
    // Passing null with zero stride and capacity takes each registration back, so the engine is
    // not left with this test's arrays.
    SetClientBuffer(engine(), ASIO, DIRECTION_CAPTURE, 0, 0, nullptr, 0, 0);
    SetClientBuffer(engine(), ASIO, DIRECTION_CAPTURE, 0, 1, nullptr, 0, 0);
    SetClientBuffer(engine(), MME, DIRECTION_CAPTURE, 1, 0, nullptr, 0, 0);
}

// The period is 256 frames but the registration admits 32, so the clear must take the smaller
// number. Indexes 0 to 31 become 0 and 32 is the first that must keep its 7; a clear of the whole
// period would also run past the 64-element array.
TEST_F(ChannelsTest, ClearingAClientBufferStaysWithinItsCapacity) {
    static LONG small[64];
    std::fill(std::begin(small), std::end(small), 7);
    SetClientBuffer(engine(), ASIO, DIRECTION_PLAYBACK, 1, 0, small, 1, 32); // room for 32 of 256
    ClearClientBuffers(engine(), ASIO, DIRECTION_PLAYBACK, 1);
    EXPECT_EQ(small[31], 0);
    EXPECT_EQ(small[32], 7);
    SetClientBuffer(engine(), ASIO, DIRECTION_PLAYBACK, 1, 0, nullptr, 0, 0);
}

// ---- the stream group ---------------------------------------------------------------------------

TEST_F(ChannelsTest, StartStopOfTheAsioChannelsStopsStreamingOnlyWhenNothingElseIsOpen) {
    Client& host = client("host");
    // The block is built by hand here because the start field carries the answer too: it goes out
    // as 1 and must come back as 0.
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_START_STOP);
    SetRequestU32(r, REQ_AT_START, 1);
    SetRequestU32(r, REQ_AT_OUTPUT_BITS, 3);
    SetRequestU32(r, REQ_AT_INPUT_BITS, 3);
    ASSERT_EQ(host.send(r), STATUS_SUCCESS);
    EXPECT_EQ(RequestU32(r, REQ_AT_START), 0u);
    EXPECT_EQ(engine()->channelMask[ASIO][0], 3u);
    EXPECT_EQ(engine()->channelMask[ASIO][1], 3u);
    EXPECT_TRUE(Streaming(engine()));

    // Stopping by request with nothing else open ends streaming, whereas closing the last channel
    // through SetChannelActive leaves the streams running.
    ASSERT_EQ(StartStop(host, 0, 3, 3), STATUS_SUCCESS);
    EXPECT_EQ(AnyChannelActive(engine()), 0u);
    EXPECT_FALSE(Streaming(engine()));
    EXPECT_EQ(engine()->streaming, 0u);

    // With a Windows playback channel open the stop only closes the ASIO channels.
    SetChannelActive(engine(), MME, DIRECTION_PLAYBACK, 0, 1);
    // Bits 1 and 2 open channel 0 in one direction and channel 1 in the other, so the stop is also
    // tried with unequal masks.
    ASSERT_EQ(StartStop(host, 1, 1, 2), STATUS_SUCCESS);
    ASSERT_EQ(StartStop(host, 0, 1, 2), STATUS_SUCCESS);
    EXPECT_EQ(engine()->channelMask[ASIO][0], 0u);
    EXPECT_EQ(engine()->channelMask[ASIO][1], 0u);
    EXPECT_TRUE(Streaming(engine()));
}

TEST_F(ChannelsTest, TheMaskRequestNamesOutputsAndInputsInOneWord) {
    Client& host = client("host");
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_SET_CHANNEL_MASK);
    // Outputs take the low two bits and inputs the next two: 0x6 & 3 = 2 is the playback mask, and
    // 0x6 >> 2 = 1 the capture mask.
    SetRequestU32(r, REQ_AT_MASK, 0x2 | 0x4); // output 1, input 0
    SetRequestU32(r, REQ_AT_START, 1);
    ASSERT_EQ(host.send(r), STATUS_SUCCESS);
    EXPECT_EQ(engine()->channelMask[ASIO][DIRECTION_PLAYBACK], 2u);
    EXPECT_EQ(engine()->channelMask[ASIO][DIRECTION_CAPTURE], 1u);
    SetRequestU32(r, REQ_AT_START, 0);
    ASSERT_EQ(host.send(r), STATUS_SUCCESS);
    EXPECT_EQ(AnyChannelActive(engine()), 0u);
    EXPECT_FALSE(Streaming(engine()));
}

TEST_F(ChannelsTest, InUseAnswersForAnOpenAsioChannelZeroAndAStaleWatchdog) {
    Client& host = client("host");
    // A fresh block for each query keeps an earlier answer from being read as the new one.
    auto inUse = [&] {
        DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_QUERY_IN_USE);
        EXPECT_EQ(host.send(r), STATUS_SUCCESS);
        return RequestU32(r, REQ_AT_START);
    };
    EXPECT_EQ(inUse(), 0u);
    ASSERT_EQ(StartStop(host, 1, 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(inUse(), 1u);
    // Channel 0 is still open here, so the watchdog value alone turns the answer to 0. It is set
    // back before the last case, where the 0 has to come from the channel and not from the
    // watchdog.
    rig().status()->clientWatchdog = 10;
    EXPECT_EQ(inUse(), 0u);
    rig().status()->clientWatchdog = 0;
    ASSERT_EQ(StartStop(host, 0, 1, 0), STATUS_SUCCESS);
    ASSERT_EQ(StartStop(host, 1, 2, 0), STATUS_SUCCESS); // channel 1 only
    EXPECT_EQ(inUse(), 0u);
}

TEST_F(ChannelsTest, RunFlagStartsAndStopsTheStreams) {
    Client& host = client("host");
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_SET_STREAMING);
    // The value 5 shows that a start need not be exactly 1. No channel is opened, so the flag
    // alone runs the streams.
    SetRequestU32(r, REQ_AT_START, 5);
    ASSERT_EQ(host.send(r), STATUS_SUCCESS);
    EXPECT_TRUE(Streaming(engine()));
    SetRequestU32(r, REQ_AT_START, 0);
    ASSERT_EQ(host.send(r), STATUS_SUCCESS);
    EXPECT_FALSE(Streaming(engine()));
    EXPECT_EQ(engine()->streaming, 0u);
}

// Once every transfer was given up (the streams' records stay until the next stop), the run flag
// restarts the streams: it asks whether streaming runs, not whether records exist.
TEST_F(ChannelsTest, RunFlagRestartsStreamsWhoseTransfersWereAllGivenUp) {
    Client& host = client("host");
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_SET_STREAMING);
    SetRequestU32(r, REQ_AT_START, 1);
    ASSERT_EQ(host.send(r), STATUS_SUCCESS);
    sim::usb::IsoFault gone;
    gone.irpStatus = STATUS_DEVICE_NOT_CONNECTED;
    // One fault is injected for each queued transfer, 10 on the in endpoint and bufferCount on the
    // out endpoint. With fewer, some transfers would survive and streaming would not end by
    // itself.
    for (int i = 0; i < 10; ++i)
        sim::usb::injectIsoFault(0x82, gone);
    for (ULONG i = 0; i < engine()->bufferCount; ++i)
        sim::usb::injectIsoFault(0x03, gone);
    sim::clock::advance(20);
    // These three conditions are the state under test: the flag is down and nothing is queued, yet
    // the in stream's record still exists. A start that looked only at the record would do
    // nothing.
    ASSERT_EQ(engine()->streaming, 0u);
    ASSERT_NE(engine()->inStream, nullptr);
    ASSERT_EQ(InTransfersQueued(), 0u);

    ASSERT_EQ(host.send(r), STATUS_SUCCESS);
    EXPECT_TRUE(Streaming(engine()));
    EXPECT_EQ(InTransfersQueued(), 10u);
    EXPECT_EQ(OutTransfersQueued(), engine()->bufferCount);
}

TEST_F(ChannelsTest, OutputReadyTakesHalvesZeroAndOne) {
    Client& host = client("host");
    // Half 2 is the first value out of range and must be refused even though the enable field is
    // set.
    for (std::uint32_t half : {0u, 1u, 2u}) {
        DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_OUTPUT_READY);
        SetRequestU32(r, REQ_AT_READY_HALF, half);
        SetRequestU32(r, REQ_AT_READY_ENABLE, 1);
        EXPECT_EQ(host.send(r), half < 2 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER) << half;
    }
}

// ---- settings group ---------------------------------------------------------------------------

TEST_F(ChannelsTest, ActiveStreamNamesTheFirstKindWithAnOpenChannel) {
    Client& panel = client("panel");
    auto active = [&] {
        DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_GET_ACTIVE_STREAM);
        EXPECT_EQ(panel.send(r), STATUS_SUCCESS);
        return RequestU32(r, REQ_AT_ACTIVE_STREAM);
    };
    // The answer is 0 with nothing open, 3 for ASIO and 2 once an MMEDOLBY channel opens as well.
    // ASIO is still open at that point, so the lower number wins.
    EXPECT_EQ(active(), 0u);
    SetChannelActive(engine(), ASIO, DIRECTION_CAPTURE, 1, 1);
    EXPECT_EQ(active(), 3u);
    SetChannelActive(engine(), MMEDOLBY, DIRECTION_PLAYBACK, 0, 1);
    EXPECT_EQ(active(), 2u);
    EXPECT_EQ(QueryStreamActive(engine(), ASIO, DIRECTION_CAPTURE), 1u);
    EXPECT_EQ(QueryStreamActive(engine(), ASIO, DIRECTION_PLAYBACK), 0u);
    // A kind of 7 is answered with 0, like a stream that is not active.
    EXPECT_EQ(QueryStreamActive(engine(), 7, 0), 0u);
}

TEST_F(ChannelsTest, PeriodSizeIsRefusedWhileStreamsPlayUnlessForced) {
    Client& panel = client("panel");
    auto setSize = [&](std::uint32_t size, std::uint32_t force) {
        DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_SET_BUFFER_SIZE);
        SetRequestU32(r, REQ_AT_PERIOD_SIZE, size);
        SetRequestU32(r, REQ_AT_FORCE, force);
        return panel.send(r);
    };
    SetChannelActive(engine(), MME, DIRECTION_PLAYBACK, 0, 1);
    EXPECT_EQ(setSize(128, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(engine()->bufferSize, 256u);
    // Force lifts only the refusal for playing streams; sizes of 2048 and 31 are still turned
    // down.
    EXPECT_EQ(setSize(2048, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(setSize(31, 1), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(setSize(128, 1), STATUS_SUCCESS);
    EXPECT_EQ(engine()->bufferSize, 128u);
    EXPECT_EQ(rig().status()->bufferSize, 128u);
    EXPECT_TRUE(Streaming(engine()));
    // An accepted size must reach the engine, the status block and the stored configuration. The
    // stored length is asserted before the cast so that a short record is never read as a whole
    // one.
    const auto stored = rig().storedConfig();
    ASSERT_EQ(stored.size(), sizeof(DeviceConfig));
    EXPECT_EQ(reinterpret_cast<const DeviceConfig*>(stored.data())->bufferSize, 128u);

    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_GET_BUFFER_SIZE);
    ASSERT_EQ(panel.send(r), STATUS_SUCCESS);
    EXPECT_EQ(RequestU32(r, REQ_AT_PERIOD_SIZE), 128u);
}

// Unlike the ASIO stop, this request ends streaming although a channel is still open, and the
// empty in queue shows that the transfers are gone and not just the flag.
TEST_F(ChannelsTest, StopStreamingRequestStopsAndIdles) {
    Client& panel = client("panel");
    SetChannelActive(engine(), MME, DIRECTION_PLAYBACK, 0, 1);
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_STOP_STREAMING);
    ASSERT_EQ(panel.send(r), STATUS_SUCCESS);
    EXPECT_FALSE(Streaming(engine()));
    EXPECT_EQ(engine()->streaming, 0u);
    EXPECT_EQ(InTransfersQueued(), 0u);
    EXPECT_EQ(engine()->channelMask[MME][DIRECTION_PLAYBACK], 1u); // masks survive a stop
}

} // namespace
} // namespace veska::test

// The isochronous transfer cycle on the simulated bus and device: transfer sizes and cadence per
// rate, device errors on single transfers, starts and stops, and the stop's guarantees: every
// transfer has ended before the records go, one stop at a time per engine, and each engine stops on
// its own.
#include "platform/sim/clock.h"
#include "platform/sim/kernel_log.h"
#include "platform/sim/usb.h"
#include "tests/support/clock_pump.h"
#include "tests/usbdriver_stream/stream_test.h"
#include "usbdriver/iso_cycle.h"
#include "usbdriver/stream_engine.h"
#include "usbdriver/usb_control.h"

#include <algorithm>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace veska::test {
namespace {

using IsoCycleTest = StreamTest;
using namespace std::chrono_literals;

void StoreSettings(StreamRig& r, ULONG rate, ULONG count) {
    DeviceConfig cfg{};
    cfg.sampleRate = rate;
    cfg.bufferSize = 256;
    cfg.bufferCount = count;
    r.storeConfig(ConfigBytes(cfg));
}

std::set<PIRP> EngineIrps(const StreamEngine* e) {
    std::set<PIRP> irps;
    for (const auto& direction : e->irps)
        for (PIRP irp : direction)
            if (irp != nullptr)
                irps.insert(irp);
    return irps;
}

// Moves the test clock ms milliseconds, one at a time.
void Advance(std::uint64_t ms) {
    for (std::uint64_t i = 0; i < ms; ++i)
        sim::clock::advance(1);
}

TEST_F(IsoCycleTest, OutTransfersCarryThePacketsAndFramesOfTheRate) {
    struct Case {
        ULONG rate;
        ULONG count;
        ULONG packetsPerTransfer;
        ULONG packetBytes; // 24-bit stereo, rate / 1000 frames
        ULONG framesPer10Ms;
    };
    const Case cases[] = {
        {44100, 4, 2, 264, 441},
        {48000, 4, 2, 288, 480},
        {48000, 2, 3, 288, 480},
        {96000, 4, 2, 576, 960},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.count << " transfers");
        StreamRig& r = rig();
        StoreSettings(r, c.rate, c.count);
        ASSERT_EQ(r.open(), STATUS_SUCCESS);
        ASSERT_EQ(r.start(), STATUS_SUCCESS);
        EXPECT_EQ(sim::usb::queueDepth(0x82), 10u);
        EXPECT_EQ(sim::usb::queueDepth(0x03), c.count);
        Advance(400);

        const std::vector<vdev::PacketRecord> packets = r.device().packetLog(0x03);
        const ULONG p = c.packetsPerTransfer;
        const ULONG transfers = static_cast<ULONG>(packets.size()) / p - 1;
        ASSERT_GT(transfers, 100u);
        ULONG extra = 0;
        for (ULONG t = 0; t < transfers; ++t) {
            ULONG bytes = 0;
            for (ULONG i = 0; i < p; ++i)
                bytes += packets[t * p + i].bytes;
            for (ULONG i = 0; i + 1 < p; ++i)
                EXPECT_EQ(packets[t * p + i].bytes, c.packetBytes) << "transfer " << t;
            if (c.rate != 44100) {
                EXPECT_EQ(bytes, p * c.packetBytes) << "transfer " << t;
                continue;
            }
            // 44.1 kHz: the first transfers were queued at the start; from then on every fifth
            // completion adds one frame to its last packet (534 bytes, the last packet 270).
            const bool extraFrame = t >= c.count && (t - c.count + 1) % 5 == 0;
            EXPECT_EQ(bytes, extraFrame ? 534u : 528u) << "transfer " << t;
            EXPECT_EQ(packets[t * p + p - 1].bytes, extraFrame ? 270u : 264u) << "transfer " << t;
            extra += extraFrame;
        }
        // What the device takes per 10 ms in the steady state.
        ULONG frames = 0;
        for (size_t i = 100; i < 110; ++i)
            frames += packets[i].frames;
        EXPECT_EQ(frames, c.framesPer10Ms);
        if (c.rate == 44100) {
            EXPECT_GT(extra, 0u);
        }
        dropRigs();
    }
}

TEST_F(IsoCycleTest, NotRespondingInPacketEndsOnlyItsTransfer) {
    StreamRig& r = rig();
    ASSERT_EQ(r.open(), STATUS_SUCCESS);
    ASSERT_EQ(r.start(), STATUS_SUCCESS);
    Advance(20);
    sim::kernel_log::clear();
    sim::usb::IsoFault fault;
    fault.packetStatus = USBD_STATUS_DEV_NOT_RESPONDING;
    sim::usb::injectIsoFault(0x82, fault);
    Advance(20);

    EXPECT_EQ(sim::kernel_log::text(), "USB Common: I AsyncInComplete ErrorCount-1\n"
                                       "USB Common: II AsyncInComplete ErrorPacket[0] - C0000005\n"
                                       "USB Common: III in INPUT \n\n");
    EXPECT_EQ(sim::usb::queueDepth(0x82), 9u);
    EXPECT_EQ(r.engine()->inStream->inFlight, 9);
    EXPECT_EQ(r.engine()->streaming, 1u);
    // The other nine keep capturing.
    const auto before = r.device().counters().inFrames;
    Advance(50);
    EXPECT_GT(r.device().counters().inFrames, before + 40 * 44);
    EXPECT_EQ(sim::usb::queueDepth(0x82), 9u);
    EXPECT_EQ(StopStreaming(r.engine()), STATUS_SUCCESS);
}

TEST_F(IsoCycleTest, SecondStartIsRefusedAndStopRestartReusesThePackets) {
    StreamRig& r = rig();
    ASSERT_EQ(r.open(), STATUS_SUCCESS);
    StreamEngine* e = r.engine();

    // A stop with nothing running: success at once, peaks cleared.
    r.status()->peak[0] = 9;
    r.status()->peak[3] = 9;
    EXPECT_EQ(StopStreaming(e), STATUS_SUCCESS);
    EXPECT_EQ(r.status()->peak[0], 0);
    EXPECT_EQ(r.status()->peak[3], 0);

    ASSERT_EQ(r.start(), STATUS_SUCCESS);
    Advance(10);
    const std::set<PIRP> irps = EngineIrps(e);
    EXPECT_EQ(irps.size(), 14u);
    IsoStream* in = e->inStream;
    IsoStream* out = e->outStream;
    EXPECT_EQ(StartStreaming(e), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(e->inStream, in);
    EXPECT_EQ(e->outStream, out);
    EXPECT_EQ(sim::usb::queueDepth(0x82), 10u);
    EXPECT_EQ(sim::usb::queueDepth(0x03), 4u);
    Advance(10);
    EXPECT_EQ(sim::usb::queueDepth(0x82), 10u);

    EXPECT_EQ(StopStreaming(e), STATUS_SUCCESS);
    EXPECT_EQ(e->inStream, nullptr);
    EXPECT_EQ(e->outStream, nullptr);
    EXPECT_EQ(sim::usb::queueDepth(0x82), 0u);
    EXPECT_EQ(sim::usb::queueDepth(0x03), 0u);
    UsbSelectIdleAlternates(e);
    ASSERT_EQ(r.start(), STATUS_SUCCESS);
    EXPECT_EQ(EngineIrps(e), irps);
    for (UCHAR ep : {UCHAR{0x82}, UCHAR{0x03}})
        for (PIRP irp : sim::usb::inFlightIrps(ep))
            EXPECT_EQ(irps.count(irp), 1u);
}

// A submission of the start that fails (here the first, completed with a failure inside the call)
// fails the start, even though the submissions after it went through; the stream is released.
TEST_F(IsoCycleTest, AnEarlierFailedSubmissionFailsTheStart) {
    StreamRig& r = rig();
    ASSERT_EQ(r.open(), STATUS_SUCCESS);
    ASSERT_EQ(UsbSelectStreamingAlternates(r.engine()), STATUS_SUCCESS);
    sim::usb::failIsoInline(1);
    EXPECT_EQ(StartStreaming(r.engine()), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(r.engine()->inStream, nullptr);
    EXPECT_EQ(r.engine()->outStream, nullptr);
    EXPECT_EQ(r.engine()->streaming, 0u);
    EXPECT_EQ(sim::usb::queueDepth(0x82), 0u);
    EXPECT_EQ(sim::usb::queueDepth(0x03), 0u);
    EXPECT_EQ(r.start(), STATUS_SUCCESS); // the next start goes through
    EXPECT_EQ(StopStreaming(r.engine()), STATUS_SUCCESS);
}

// An IN transfer that completes with STATUS_UNSUCCESSFUL is given up like any other failure, so the
// stop does not wait for it.
TEST_F(IsoCycleTest, UnsuccessfulInTransferIsCountedDown) {
    StreamRig& r = rig();
    ASSERT_EQ(r.open(), STATUS_SUCCESS);
    ASSERT_EQ(r.start(), STATUS_SUCCESS);
    Advance(5);
    sim::usb::IsoFault fault;
    fault.irpStatus = STATUS_UNSUCCESSFUL;
    sim::usb::injectIsoFault(0x82, fault);
    Advance(20);
    EXPECT_EQ(sim::usb::queueDepth(0x82), 9u);
    EXPECT_EQ(r.engine()->inStream->inFlight, 9);

    // The clock stands still: a stop waiting for the lost transfer would not come back.
    IsoStream* in = r.engine()->inStream;
    auto stop = std::async(std::launch::async, [&] { return StopStreaming(r.engine()); });
    const bool returned = finishesWithin(stop, 10s);
    if (!returned) {
        // The stop waits without a time-out: count the lost transfer down by hand so that it ends.
        if (InterlockedDecrement(&in->inFlight) == 0)
            KeSetEvent(&in->drained, IO_NO_INCREMENT, FALSE);
    }
    EXPECT_TRUE(returned);
    EXPECT_EQ(stop.get(), STATUS_SUCCESS);
}

// A lower driver that completes a transfer inside IoCallDriver (a hub does, for a device it has just
// lost) calls the completion routine again from within the resubmission: the routine resubmits with
// its side's lock released, so the nested call takes the lock and gives the transfer up.
TEST_F(IsoCycleTest, ATransferFailingInsideItsResubmissionIsGivenUp) {
    StreamRig& r = rig();
    ASSERT_EQ(r.open(), STATUS_SUCCESS);
    ASSERT_EQ(r.start(), STATUS_SUCCESS);
    Advance(10);
    sim::usb::failIsoInline(1000);
    Advance(30); // every transfer completes once more and fails in its resubmission
    EXPECT_TRUE(takeViolations().empty());
    EXPECT_EQ(r.engine()->inStream->inFlight, 0);
    EXPECT_EQ(r.engine()->outStream->inFlight, 0);
    EXPECT_EQ(r.engine()->streaming, 0u);
    EXPECT_GE(sim::usb::isoCounters(0x82).failedUrbs, 10u);
    EXPECT_GE(sim::usb::isoCounters(0x03).failedUrbs, 4u);
    EXPECT_EQ(StopStreaming(r.engine()), STATUS_SUCCESS);
    sim::usb::failIsoInline(0);
}

// The stop ends every transfer before it releases the records, however long a transfer takes to come
// back; a second stop of the same engine waits for the first; another engine stops on its own.
TEST_F(IsoCycleTest, StopWaitsForEveryTransferAndStopsDoNotOverlap) {
    RigOptions held;
    held.filter = true;
    StreamRig& a = rig(held);
    RigOptions second;
    second.port = 2;
    StreamRig& b = rig(second);
    ASSERT_EQ(a.open(), STATUS_SUCCESS);
    ASSERT_EQ(b.open(), STATUS_SUCCESS);
    ASSERT_EQ(a.start(), STATUS_SUCCESS);
    ASSERT_EQ(b.start(), STATUS_SUCCESS);
    Advance(5);
    a.filter().arm(UrbFilter::IsoIn);
    Advance(5);
    ASSERT_NE(a.filter().held(), nullptr);

    auto first = std::async(std::launch::async, [&] { return StopStreaming(a.engine()); });
    // Well past any time-out: the held transfer has not come back, so the stop goes on waiting.
    Advance(5000);
    EXPECT_FALSE(finishesWithin(first, 50ms));
    auto again = std::async(std::launch::async, [&] { return StopStreaming(a.engine()); });
    EXPECT_FALSE(finishesWithin(again, 200ms));

    // The other device's engine stops at once, and really stops.
    auto other = std::async(std::launch::async, [&] { return StopStreaming(b.engine()); });
    ASSERT_TRUE(finishesWithin(other, 10s));
    EXPECT_EQ(other.get(), STATUS_SUCCESS);
    EXPECT_EQ(b.engine()->inStream, nullptr);
    EXPECT_EQ(b.engine()->outStream, nullptr);
    EXPECT_EQ(sim::usb::queueDepth(0x82, 2), 0u);
    EXPECT_EQ(sim::usb::queueDepth(0x03, 2), 0u);

    EXPECT_NE(a.engine()->inStream, nullptr); // still held by the draining stop
    a.filter().release(STATUS_CANCELLED);
    ASSERT_TRUE(finishesWithin(first, 10s));
    ASSERT_TRUE(finishesWithin(again, 10s));
    EXPECT_EQ(first.get(), STATUS_SUCCESS);
    EXPECT_EQ(again.get(), STATUS_SUCCESS);
    EXPECT_EQ(a.engine()->inStream, nullptr);
    EXPECT_EQ(a.engine()->outStream, nullptr);
    EXPECT_EQ(sim::usb::queueDepth(0x82, 1), 0u);
    EXPECT_EQ(sim::usb::queueDepth(0x03, 1), 0u);
}

// Starts and stops while the clock runs on its own thread, so that completions race the stops.
TEST_F(IsoCycleTest, StopsRacingCompletionsLeaveNothingInFlight) {
    StreamRig& r = rig();
    ASSERT_EQ(r.open(), STATUS_SUCCESS);
    ClockPump pump(std::chrono::microseconds(20));
    for (int cycle = 0; cycle < 30; ++cycle) {
        ASSERT_EQ(r.start(), STATUS_SUCCESS) << cycle;
        const std::uint64_t until = pump.advancedMs() + 3 + cycle % 7;
        while (pump.advancedMs() < until)
            std::this_thread::sleep_for(100us);
        ASSERT_EQ(StopStreaming(r.engine()), STATUS_SUCCESS);
        EXPECT_EQ(sim::usb::queueDepth(0x82), 0u) << cycle;
        EXPECT_EQ(sim::usb::queueDepth(0x03), 0u) << cycle;
        EXPECT_EQ(r.engine()->streaming, 0u);
        ASSERT_EQ(UsbSelectIdleAlternates(r.engine()), STATUS_SUCCESS);
    }
}

} // namespace
} // namespace veska::test

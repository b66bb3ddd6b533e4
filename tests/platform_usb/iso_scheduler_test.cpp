// Isochronous scheduling on the test clock: frames owned by each URB, ASAP chaining and FIFO order per
// pipe, packet lengths, completion at DISPATCH_LEVEL on the DPC processors and never inside
// IoCallDriver, steady streaming that resubmits under a spin lock, cancel, unplug and injected faults.
#include "tests/platform_usb/bus_fixture.h"

#include <chrono>
#include <set>

namespace usbtest {
namespace {

// Every test here starts with both streaming pipes open: inPipe_ is endpoint 0x82 and outPipe_ is
// endpoint 0x03, the addresses passed to queueDepth, isoCounters and injectIsoFault.
class IsoTest : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        startStreamingPipes();
    }
};

TEST_F(IsoTest, AsapUrbsTakeTheNextFreeFramesAndCompleteInOrderOnTheFrameClock) {
    // The frame number is read once before the first submit. The test clock moves only when a test
    // advances it, so the start frames can be checked exactly: a owns now+1, b owns now+2, and c
    // with its two packets owns now+3 and now+4.
    const std::uint64_t now = sim::usb::currentFrame();
    Transfer* a = driver_->isoTransfer(inPipe_, true, 1, 392);
    Transfer* b = driver_->isoTransfer(inPipe_, true, 1, 392);
    Transfer* c = driver_->isoTransfer(inPipe_, true, 2, 392);
    for (Transfer* t : {a, b, c})
        EXPECT_EQ(driver_->submit(*t), STATUS_PENDING);
    EXPECT_EQ(a->urb()->UrbIsochronousTransfer.StartFrame, now + 1);
    EXPECT_EQ(b->urb()->UrbIsochronousTransfer.StartFrame, now + 2);
    EXPECT_EQ(c->urb()->UrbIsochronousTransfer.StartFrame, now + 3);
    EXPECT_EQ(sim::usb::queueDepth(0x82), 3u);
    EXPECT_EQ(sim::usb::inFlightIrps(0x82), (std::vector<PIRP>{a->irp, b->irp, c->irp}));
    // Draining the DPCs without moving the clock shows that queueing alone completes nothing; a
    // frame has to pass first.
    sim::clock::drainDpcs();
    EXPECT_EQ(driver_->completionCount(), 0u);

    sim::clock::advance(1);
    ASSERT_EQ(driver_->completionCount(), 1u);
    // These two frames are now+2 and now+3. The first finishes b and the second carries only c's
    // first packet, so the count stops at 2 until now+4 has run.
    sim::clock::advance(2);
    EXPECT_EQ(driver_->completionCount(), 2u); // c owns two frames
    sim::clock::advance(1);
    const auto done = driver_->completions();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].irp, a->irp);
    EXPECT_EQ(done[1].irp, b->irp);
    EXPECT_EQ(done[2].irp, c->irp);
    for (const Completion& d : done) {
        EXPECT_EQ(d.status, STATUS_SUCCESS);
        EXPECT_EQ(d.urbStatus, USBD_STATUS_SUCCESS);
        EXPECT_EQ(d.irql, DISPATCH_LEVEL);
        EXPECT_FALSE(d.insideCall);
        // Completion on another thread backs up the insideCall check: the routine ran on a DPC
        // processor, not on the test thread that submitted.
        EXPECT_NE(d.thread, std::this_thread::get_id());
    }
    // One packet per frame, the device's frames 0..3 since it was plugged.
    EXPECT_EQ(device_.inFrames, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    const URB_ISOCH_TRANSFER& iso = c->urb()->UrbIsochronousTransfer;
    // The bus writes back the number of bytes that arrived, 100, not the 392 bytes of room that
    // the offsets leave for each packet.
    EXPECT_EQ(iso.IsoPacket[0].Length, 100u);
    EXPECT_EQ(iso.IsoPacket[1].Length, 100u);
    EXPECT_EQ(iso.ErrorCount, 0u);
    EXPECT_EQ(c->buffer[392], 3); // the pattern of device frame 3 at the second packet's offset

    // An idle pipe starts again at the next frame.
    Transfer* d = driver_->isoTransfer(inPipe_, true, 1, 392);
    // The pipe's last frame has already passed, so ASAP has nothing to chain to and counts from
    // the current frame instead.
    driver_->submit(*d);
    EXPECT_EQ(d->urb()->UrbIsochronousTransfer.StartFrame, sim::usb::currentFrame() + 1);
    sim::clock::advance(1);
}

TEST_F(IsoTest, PacketLengthsFollowTheOffsetsAndThePacketRoom) {
    // OUT: 264-byte packets with a last one of 270 (a 44.1 kHz transfer with its extra frame).
    Transfer* out = driver_->isoTransfer(outPipe_, false, 3, 264, 270);
    // The offsets are 0, 264 and 528 in a buffer of 2 * 264 + 270 = 798 bytes. A packet ends where
    // the next one starts, and the last ends with the buffer, which gives it 798 - 528 = 270
    // bytes.
    for (std::size_t i = 0; i < out->buffer.size(); ++i)
        out->buffer[i] = static_cast<std::uint8_t>(i);
    // IN: the device offers more than fits; the packet takes min(room, wMaxPacketSize 392).
    device_.inPacketBytes = 1000;
    // A single packet has the whole buffer as its room, so here the endpoint's 392 is the smaller
    // limit, while for the 50-byte transfer below it is the buffer.
    Transfer* wide = driver_->isoTransfer(inPipe_, true, 1, 500);
    Transfer* narrow = driver_->isoTransfer(inPipe_, true, 1, 50);
    driver_->submit(*out);
    driver_->submit(*wide);
    driver_->submit(*narrow);
    // Three frames finish all three URBs because each pipe has its own schedule: OUT uses three
    // frames while the two IN transfers use the first two of the same frames.
    sim::clock::advance(3);

    ASSERT_EQ(device_.outPackets.size(), 3u);
    EXPECT_EQ(device_.outPackets[0].data.size(), 264u);
    EXPECT_EQ(device_.outPackets[1].data.size(), 264u);
    EXPECT_EQ(device_.outPackets[2].data.size(), 270u);
    // The buffer holds its own index modulo 256, so the byte at offset 528 is 528 - 512 = 16. A
    // packet taken from a wrong offset would show another value.
    EXPECT_EQ(device_.outPackets[2].data[0], static_cast<std::uint8_t>(528));
    EXPECT_EQ(device_.outPackets[2].endpoint, 0x03);
    EXPECT_EQ(device_.outPackets[0].frame + 2, device_.outPackets[2].frame);
    EXPECT_EQ(wide->urb()->UrbIsochronousTransfer.IsoPacket[0].Length, 392u);
    EXPECT_EQ(narrow->urb()->UrbIsochronousTransfer.IsoPacket[0].Length, 50u);
    EXPECT_EQ(driver_->completionCount(), 3u);
}

// Ten IN transfers of one frame and four OUT transfers of two frames keep ten and eight frames
// queued ahead. Each completion puts its own IRP back at the end of the queue through
// TestDriver::OnComplete, so the stream runs on without the test thread submitting again. An
// inline completion would deadlock on the spin lock held during the resubmit.
TEST_F(IsoTest, SteadyStreamingResubmitsUnderASpinLockWithoutGaps) {
    std::vector<Transfer*> ins;
    std::vector<Transfer*> outs;
    for (int i = 0; i < 10; ++i) {
        ins.push_back(driver_->isoTransfer(inPipe_, true, 1, 392));
        ins.back()->resubmit = true;
    }
    for (int i = 0; i < 4; ++i) {
        outs.push_back(driver_->isoTransfer(outPipe_, false, 2, 288));
        outs.back()->resubmit = true;
    }
    for (Transfer* t : ins)
        ASSERT_EQ(driver_->submit(*t), STATUS_PENDING);
    for (Transfer* t : outs)
        ASSERT_EQ(driver_->submit(*t), STATUS_PENDING);

    // Fifty frames complete 50 IN URBs and 50 / 2 = 25 OUT URBs. Each one is queued again at once,
    // so the depths are back at 10 and 4 when the clock stops.
    sim::clock::advance(50);
    EXPECT_EQ(sim::usb::queueDepth(0x82), 10u);
    EXPECT_EQ(sim::usb::queueDepth(0x03), 4u);
    const auto inFlight = sim::usb::inFlightIrps(0x82);
    std::set<PIRP> same;
    for (Transfer* t : ins)
        same.insert(t->irp);
    // Comparing sets leaves the order out: what counts is that the same ten IRPs are in flight,
    // with none lost and none queued twice.
    EXPECT_EQ(std::set<PIRP>(inFlight.begin(), inFlight.end()), same);

    const auto done = driver_->completions();
    std::set<std::thread::id> inThreads;
    std::set<std::thread::id> outThreads;
    std::size_t inCount = 0;
    for (const Completion& d : done) {
        EXPECT_FALSE(d.insideCall);
        EXPECT_EQ(d.irql, DISPATCH_LEVEL);
        // A Completion does not record its pipe, so membership in the set of IN IRPs tells the two
        // directions apart.
        const bool isIn = same.count(d.irp) != 0;
        (isIn ? inThreads : outThreads).insert(d.thread);
        inCount += isIn ? 1 : 0;
    }
    EXPECT_EQ(inCount, 50u);               // one IN packet per frame
    EXPECT_EQ(done.size() - inCount, 25u); // two frames per OUT transfer
    // IN and OUT complete on different DPC processors of the two-processor machine.
    ASSERT_EQ(inThreads.size(), 1u);
    ASSERT_EQ(outThreads.size(), 1u);
    // Reading the first element is valid only because both sets were asserted to hold exactly one
    // thread.
    EXPECT_NE(*inThreads.begin(), *outThreads.begin());

    std::vector<std::uint64_t> expected(50);
    for (std::uint64_t f = 0; f < 50; ++f)
        expected[f] = f;
    // The device counts frames from 0, so the list must be exactly 0 to 49. A late resubmit would
    // leave a gap, and two packets in one frame would repeat a number.
    EXPECT_EQ(device_.inFrames, expected);
    ASSERT_EQ(device_.outPackets.size(), 50u);
    for (std::uint64_t f = 0; f < 50; ++f)
        EXPECT_EQ(device_.outPackets[f].frame, f);
    const sim::usb::IsoCounters in = sim::usb::isoCounters(0x82);
    EXPECT_EQ(in.completedUrbs, 50u);
    EXPECT_EQ(in.completedPackets, 50u);
    EXPECT_EQ(sim::usb::isoCounters(0x03).completedPackets, 50u);

    // Stop: cancel everything that is queued.
    for (Transfer* t : ins)
        t->resubmit = false;
    for (Transfer* t : outs)
        t->resubmit = false;
    // The resubmit flags are down before the first cancel, so a transfer that still ends
    // successfully is not queued again. Cancelled ones would stay out anyway, because OnComplete
    // resubmits only after a success status.
    for (Transfer* t : ins)
        IoCancelIrp(t->irp);
    for (Transfer* t : outs)
        IoCancelIrp(t->irp);
    // Cancelled URBs complete from DPCs, so these must run before the depths are read. No frame
    // has to pass for that.
    sim::clock::drainDpcs();
    EXPECT_EQ(sim::usb::queueDepth(0x82), 0u);
    EXPECT_EQ(sim::usb::queueDepth(0x03), 0u);
    EXPECT_EQ(sim::usb::isoCounters(0x82).cancelledUrbs, 10u);
}

TEST_F(IsoTest, CancelCompletesCancelledFromADpcNotInsideTheCanceller) {
    Transfer* first = driver_->isoTransfer(inPipe_, true, 1, 392);
    Transfer* second = driver_->isoTransfer(inPipe_, true, 1, 392);
    driver_->submit(*first);
    driver_->submit(*second);
    // TRUE means that a cancel routine was set on the IRP and has been called, so the bus was
    // still holding the URB in a cancellable state.
    EXPECT_TRUE(IoCancelIrp(second->irp));
    sim::clock::drainDpcs();
    auto done = driver_->completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].irp, second->irp);
    EXPECT_EQ(done[0].status, STATUS_CANCELLED);
    EXPECT_EQ(done[0].urbStatus, USBD_STATUS_CANCELED);
    EXPECT_EQ(done[0].irql, DISPATCH_LEVEL);
    EXPECT_NE(done[0].thread, std::this_thread::get_id());
    // Only the cancelled URB has left the queue; the one ahead of it keeps its place and its
    // frame.
    EXPECT_EQ(sim::usb::queueDepth(0x82), 1u);

    // Both original frames are run, the first transfer's and the one the cancelled URB had owned.
    // That second frame must pass without a packet, which the inFrames check confirms.
    sim::clock::advance(2);
    done = driver_->completions();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[1].irp, first->irp);
    EXPECT_EQ(done[1].status, STATUS_SUCCESS);
    EXPECT_EQ(device_.inFrames.size(), 1u); // the cancelled URB's frame carried nothing

    // A URB whose IRP was cancelled before it was sent completes cancelled at once, never inline.
    Transfer* early = driver_->isoTransfer(inPipe_, true, 1, 392);
    // The IRP has not been sent and has no cancel routine yet, so this call only marks it as
    // cancelled. The bus has to notice the mark when the IRP arrives, or the URB would be
    // scheduled like any other.
    IoCancelIrp(early->irp);
    EXPECT_EQ(driver_->submit(*early), STATUS_PENDING);
    sim::clock::drainDpcs();
    done = driver_->completions();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[2].status, STATUS_CANCELLED);
    EXPECT_FALSE(done[2].insideCall);
    EXPECT_EQ(sim::usb::queueDepth(0x82), 0u);
}

TEST_F(IsoTest, ReselectingTheInterfaceCancelsItsQueuedUrbs) {
    Transfer* t = driver_->isoTransfer(inPipe_, true, 1, 392);
    driver_->submit(*t);
    // Alternate 0 of interface 2 takes endpoint 0x82 away, so the URB queued there has lost its
    // pipe. The clock is not advanced, which shows that the cancel does not wait for the URB's
    // frame.
    ASSERT_EQ(selectAlternate(2, 0), STATUS_SUCCESS);
    sim::clock::drainDpcs();
    const auto done = driver_->completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, STATUS_CANCELLED);
    EXPECT_TRUE(sim::usb::pipes().size() == 2u); // 0x81 and 0x03
}

TEST_F(IsoTest, InjectedFaultsReplaceTheStatusesOfTheNextUrbOnly) {
    // One injected fault with the results it must produce in the IRP, the URB and the two packets
    // of an OUT transfer.
    struct Case {
        const char* name;
        // The initialisers give the IRP status, the URB status, a packet status and a packet
        // index, where 0 leaves a status alone. Index 1 hits only the second packet and -1 hits
        // both; without a packet status the index has no effect.
        sim::usb::IsoFault fault;
        NTSTATUS irpStatus;
        USBD_STATUS urbStatus;
        ULONG errorCount;
        USBD_STATUS packet0;
        USBD_STATUS packet1;
    };
    const std::vector<Case> cases = {
        {"irp status", {STATUS_UNSUCCESSFUL, 0, 0, -1}, STATUS_UNSUCCESSFUL, USBD_STATUS_SUCCESS, 0, 0, 0},
        {"urb status", {0, USBD_STATUS_DEVICE_GONE, 0, -1}, STATUS_SUCCESS, USBD_STATUS_DEVICE_GONE, 0, 0, 0},
        {"one packet",
         {0, 0, USBD_STATUS_DEV_NOT_RESPONDING, 1},
         STATUS_SUCCESS,
         USBD_STATUS_SUCCESS,
         1,
         0,
         USBD_STATUS_DEV_NOT_RESPONDING},
        {"every packet",
         {0, 0, USBD_STATUS_DEV_NOT_RESPONDING, -1},
         STATUS_SUCCESS,
         USBD_STATUS_SUCCESS,
         2,
         USBD_STATUS_DEV_NOT_RESPONDING,
         USBD_STATUS_DEV_NOT_RESPONDING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The completion list grows over the cases, starting at 0, 2, 4 and 6, so the faulty URB
        // is at index before and the clean one follows it.
        const std::size_t before = driver_->completionCount();
        sim::usb::injectIsoFault(0x03, c.fault);
        Transfer* faulty = driver_->isoTransfer(outPipe_, false, 2, 288);
        // The second URB is queued behind the faulty one on the same pipe and must come back
        // clean, which proves that a fault is used up by one URB.
        Transfer* clean = driver_->isoTransfer(outPipe_, false, 2, 288);
        driver_->submit(*faulty);
        driver_->submit(*clean);
        // Two URBs of two frames each need four frames.
        sim::clock::advance(4);
        const auto done = driver_->completions();
        ASSERT_EQ(done.size(), before + 2);
        EXPECT_EQ(done[before].status, c.irpStatus);
        EXPECT_EQ(done[before].urbStatus, c.urbStatus);
        const URB_ISOCH_TRANSFER& iso = faulty->urb()->UrbIsochronousTransfer;
        EXPECT_EQ(iso.ErrorCount, c.errorCount);
        EXPECT_EQ(iso.IsoPacket[0].Status, c.packet0);
        EXPECT_EQ(iso.IsoPacket[1].Status, c.packet1);
        EXPECT_EQ(done[before + 1].status, STATUS_SUCCESS);
        EXPECT_EQ(clean->urb()->UrbIsochronousTransfer.ErrorCount, 0u);
    }
    // Packets the device itself fails: all of them fail the URB.
    device_.isoResult = sim::PacketResult::NotResponding;
    // Contrast this with the injected "every packet" case, which leaves the URB successful with an
    // ErrorCount of 2. Here the only packet fails at the device, and the failure reaches both the
    // URB status and the IRP status.
    Transfer* t = driver_->isoTransfer(inPipe_, true, 1, 392);
    driver_->submit(*t);
    sim::clock::advance(1);
    const auto done = driver_->completions();
    EXPECT_EQ(done.back().status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(done.back().urbStatus, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(t->urb()->UrbIsochronousTransfer.ErrorCount, 1u);
}

TEST_F(IsoTest, AnExplicitStartFrameMustLieAheadWithinTheSchedule) {
    Transfer* late = driver_->isoTransfer(inPipe_, true, 1, 392);
    // Without the ASAP flag the bus takes StartFrame as given, and isoTransfer() left it at 0.
    late->urb()->UrbIsochronousTransfer.TransferFlags &= ~USBD_START_ISO_TRANSFER_ASAP;
    const std::uint64_t now = sim::usb::currentFrame();
    driver_->submit(*late); // start frame 0: long past
    Transfer* later = driver_->isoTransfer(inPipe_, true, 1, 392);
    later->urb()->UrbIsochronousTransfer.TransferFlags &= ~USBD_START_ISO_TRANSFER_ASAP;
    // submit() does not touch StartFrame, so a value set after isoTransfer() reaches the bus. Only
    // a resubmit from the completion routine would reset it to 0 through rebuild().
    later->urb()->UrbIsochronousTransfer.StartFrame = static_cast<ULONG>(now + 5);
    driver_->submit(*later);
    Transfer* far = driver_->isoTransfer(inPipe_, true, 1, 392);
    far->urb()->UrbIsochronousTransfer.TransferFlags &= ~USBD_START_ISO_TRANSFER_ASAP;
    far->urb()->UrbIsochronousTransfer.StartFrame = static_cast<ULONG>(now + 5000);
    driver_->submit(*far);
    // This stops at now+4, one frame before the valid URB is due. The two completions so far are
    // therefore the refused ones, the frame in the past and the one 5000 frames ahead.
    sim::clock::advance(4);
    auto done = driver_->completions();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].urbStatus, USBD_STATUS_BAD_START_FRAME);
    EXPECT_EQ(done[1].urbStatus, USBD_STATUS_BAD_START_FRAME);
    sim::clock::advance(1);
    done = driver_->completions();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[2].status, STATUS_SUCCESS);
    // The device counts now+1 as its frame 0, so now+5 is its frame 4. The four frames before it
    // carried nothing.
    EXPECT_EQ(device_.inFrames, (std::vector<std::uint64_t>{4}));
}

TEST_F(IsoTest, UnplugFailsPendingAndNewUrbs) {
    Transfer* a = driver_->isoTransfer(inPipe_, true, 1, 392);
    Transfer* b = driver_->isoTransfer(outPipe_, false, 2, 288);
    driver_->submit(*a);
    driver_->submit(*b);
    // No frame has run yet, so both URBs are still queued, one on each pipe. Draining the DPCs is
    // enough to get them back, and inFrames stays empty to the end of the test.
    sim::usb::unplug();
    sim::clock::drainDpcs();
    auto done = driver_->completions();
    ASSERT_EQ(done.size(), 2u);
    for (const Completion& d : done) {
        EXPECT_EQ(d.status, STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(d.urbStatus, USBD_STATUS_DEVICE_GONE);
    }
    EXPECT_EQ(sim::usb::physicalDevice(), nullptr); // the port is free

    // The old pipe handle and the old lower device are used on purpose: a driver may send a URB
    // before it learns of the removal. The URB must still be accepted as pending and fail later,
    // not inside the call.
    Transfer* c = driver_->isoTransfer(inPipe_, true, 1, 392);
    EXPECT_EQ(driver_->submit(*c), STATUS_PENDING);
    sim::clock::advance(2);
    done = driver_->completions();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[2].status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(done[2].insideCall);
    EXPECT_TRUE(device_.inFrames.empty());

    UrbBuffer urb(sizeof(URB_CONTROL_DESCRIPTOR_REQUEST));
    std::uint8_t bytes[18];
    UsbBuildGetDescriptorRequest(urb.get(), sizeof(URB_CONTROL_DESCRIPTOR_REQUEST),
                                 URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 1, 0, 0, bytes, nullptr, 18,
                                 nullptr);
    // A descriptor request names no pipe handle, so this failure comes from the missing device and
    // not from a stale pipe.
    EXPECT_EQ(driver_->callSync(urb.get()), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
}

TEST_F(IsoTest, ADeviceThatStopsAnsweringFailsItsQueue) {
    Transfer* a = driver_->isoTransfer(inPipe_, true, 1, 392);
    Transfer* b = driver_->isoTransfer(inPipe_, true, 1, 392);
    driver_->submit(*a);
    driver_->submit(*b);
    sim::clock::advance(1);
    // The device disappears between two frames without an unplug call. The first URB has already
    // completed; the second finds no device when its frame runs.
    device_.present = false;
    sim::clock::advance(1);
    const auto done = driver_->completions();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].status, STATUS_SUCCESS);
    EXPECT_EQ(done[1].status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(done[1].urbStatus, USBD_STATUS_DEVICE_GONE);
}

// The same traffic on the real-time clock: the frame work runs on its own, beside the test thread that
// cancels while frames run.
class RealtimeIsoTest : public IsoTest {
protected:
    // The configuration is built from defaults, not from the base version's result, so only the
    // clock mode is set here.
    sim::MachineConfig machineConfig() const override {
        sim::MachineConfig c;
        c.clock = sim::ClockMode::Realtime;
        return c;
    }

    // Polls the condition every millisecond for up to 20 seconds. The condition is evaluated once
    // more at the end, so one that comes true right at the deadline still counts as met.
    template <typename P>
    bool waitFor(P done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    }
};

// The exact frame numbers of the test-clock tests cannot be predicted here, so the checks are
// statuses, sums and bounds that hold however the cancels and the frames interleave.
TEST_F(RealtimeIsoTest, StreamsAndStopsWhileTheFrameClockRuns) {
    std::vector<Transfer*> all;
    for (int i = 0; i < 10; ++i)
        all.push_back(driver_->isoTransfer(inPipe_, true, 1, 392));
    for (int i = 0; i < 4; ++i)
        all.push_back(driver_->isoTransfer(outPipe_, false, 2, 288));
    // The flags are set before the first submit because frames are already running: a transfer
    // could complete before a later assignment and drop out of the stream.
    for (Transfer* t : all)
        t->resubmit = true;
    for (Transfer* t : all)
        ASSERT_EQ(driver_->submit(*t), STATUS_PENDING);
    // Only ten IN URBs are submitted by the test itself, so 60 completions mean that at least 50
    // came from resubmits.
    ASSERT_TRUE(waitFor([] { return sim::usb::isoCounters(0x82).completedUrbs >= 60; }));

    for (Transfer* t : all)
        t->resubmit = false;
    for (Transfer* t : all)
        IoCancelIrp(t->irp); // races the frame work: each URB ends either cancelled or completed
    ASSERT_TRUE(waitFor([] { return sim::usb::queueDepth(0x82) == 0 && sim::usb::queueDepth(0x03) == 0; }));
    // Completion routines that are still outstanding run here, so the recorded list and the
    // counters cover the same URBs.
    sim::clock::drainDpcs();

    const auto done = driver_->completions();
    for (const Completion& d : done) {
        EXPECT_TRUE(d.status == STATUS_SUCCESS || d.status == STATUS_CANCELLED) << d.status;
        EXPECT_FALSE(d.insideCall);
        EXPECT_EQ(d.irql, DISPATCH_LEVEL);
    }
    const sim::usb::IsoCounters in = sim::usb::isoCounters(0x82);
    const sim::usb::IsoCounters out = sim::usb::isoCounters(0x03);
    // Each URB must end exactly once, either completed or cancelled. A lost completion or a double
    // one would break this sum.
    EXPECT_EQ(in.completedUrbs + in.cancelledUrbs + out.completedUrbs + out.cancelledUrbs, done.size());
    // A URB cancelled while its last packet was on the wire completes cancelled with its packet sent.
    EXPECT_GE(device_.inFrames.size(), in.completedPackets);
    // An IN URB carries one packet, so each cancelled one adds at most one frame. With 60
    // completed packets and 10 cancelled URBs, the device may have seen 60 to 70 frames.
    EXPECT_LE(device_.inFrames.size(), in.completedPackets + in.cancelledUrbs);
    EXPECT_TRUE(std::is_sorted(device_.inFrames.begin(), device_.inFrames.end()));
    // Sorted and without equal neighbours means strictly rising: no frame carried two packets.
    // Gaps are allowed, since a cancelled URB can leave its frame empty.
    EXPECT_EQ(std::adjacent_find(device_.inFrames.begin(), device_.inFrames.end()), device_.inFrames.end());
}

} // namespace
} // namespace usbtest

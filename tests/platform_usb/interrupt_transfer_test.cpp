// Interrupt IN transfers on the HID endpoint 0x81 (8-byte packets, bInterval 10): polled every interval
// while a transfer waits, gathered until a short packet or a full buffer, ended by a cancel or by the
// device going, refused on the wrong pipe, and seen in the capture.
#include "tests/platform_usb/bus_fixture.h"
#include "tests/support/usbmon_reader.h"

#include <cstdio>
#include <unistd.h>

namespace usbtest {
namespace {

// Starts each test with the device configured, which is what opens pipe81_.
class InterruptTest : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
        // unopened pipe.
        ASSERT_EQ(configure(), STATUS_SUCCESS);
    }
    // Meaningful after completion, when the bus has replaced the requested length with the number
    // of bytes received.
    ULONG received(Transfer* t) { return t->urb()->UrbBulkOrInterruptTransfer.TransferBufferLength; }
};

TEST_F(InterruptTest, TransferWaitsForThePacketPollingEveryInterval) {
    Transfer* t = driver_->interruptTransfer(pipe81_, 8);
    EXPECT_EQ(driver_->submit(*t), STATUS_PENDING);
    sim::clock::advance(35);
    sim::clock::drainDpcs();
    EXPECT_EQ(driver_->completionCount(), 0u) << "the device has NAKed every poll";
    // Four polls 10 frames apart span 30 frames, which fits into the 35 advanced; a fifth would
    // not.
    ASSERT_EQ(device_.interruptPolls.size(), 4u);
    for (std::size_t i = 1; i < device_.interruptPolls.size(); ++i)
        EXPECT_EQ(device_.interruptPolls[i] - device_.interruptPolls[i - 1], 10u);
    // A NAK leaves the transfer queued, so it is still the one waiting on the endpoint.
    EXPECT_EQ(sim::usb::queueDepth(0x81), 1u);

    // Five bytes are fewer than the packet size of 8, so this one packet ends the transfer
    // although the buffer has room for more.
    device_.interruptPackets.push_back({1, 2, 3, 4, 5});
    // One full interval is enough to contain the next poll, whatever its phase.
    sim::clock::advance(10);
    sim::clock::drainDpcs();
    const std::vector<Completion> done = driver_->completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, STATUS_SUCCESS);
    EXPECT_EQ(done[0].urbStatus, USBD_STATUS_SUCCESS);
    // Completion runs in a DPC, hence at DISPATCH_LEVEL and outside the submitting call.
    EXPECT_EQ(done[0].irql, DISPATCH_LEVEL);
    EXPECT_FALSE(done[0].insideCall);
    EXPECT_EQ(received(t), 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(t->buffer.begin(), t->buffer.begin() + 5),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    const std::size_t polls = device_.interruptPolls.size();
    sim::clock::advance(30);
    EXPECT_EQ(device_.interruptPolls.size(), polls) << "no transfer waits: the endpoint is not polled";
}

TEST_F(InterruptTest, FullPacketsAreGatheredUntilAShortOneOrAFullBuffer) {
    struct Case {
        std::uint32_t room;
        std::vector<std::vector<std::uint8_t>> packets;
        ULONG received;
    };
    // In the first case 8 + 8 + 3 = 19 bytes end on a short packet with one byte of room left. In
    // the second, 8 + 8 fill the 16 bytes exactly and no short packet is needed. In the third, a
    // single empty packet counts as short and completes the transfer with 0 bytes.
    const Case cases[] = {
        {20,
         {std::vector<std::uint8_t>(8, 0xA1), std::vector<std::uint8_t>(8, 0xA2), {0xA3, 0xA3, 0xA3}},
         19},
        {16, {std::vector<std::uint8_t>(8, 0xB1), std::vector<std::uint8_t>(8, 0xB2)}, 16},
        {8, {{}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        Transfer* t = driver_->interruptTransfer(pipe81_, c.room);
        // Completions add up over the cases, so each case checks for one more than before.
        const std::size_t before = driver_->completionCount();
        for (const auto& p : c.packets)
            device_.interruptPackets.push_back(p);
        driver_->submit(*t);
        // One interval for each packet plus one to spare: three packets get 40.
        sim::clock::advance(10 * c.packets.size() + 10);
        sim::clock::drainDpcs();
        ASSERT_EQ(driver_->completionCount(), before + 1);
        EXPECT_EQ(received(t), c.received);
        // An empty queue shows that each packet was taken by this transfer and none is left for
        // the next case.
        EXPECT_TRUE(device_.interruptPackets.empty());
    }
}

TEST_F(InterruptTest, CancelOrTheDeviceGoingEndsAWaitingTransfer) {
    Transfer* cancelled = driver_->interruptTransfer(pipe81_, 8);
    driver_->submit(*cancelled);
    sim::clock::advance(12);
    // IoCancelIrp returns TRUE when it found a cancel routine to call, so the waiting transfer was
    // cancellable at this point.
    EXPECT_TRUE(IoCancelIrp(cancelled->irp));
    sim::clock::drainDpcs();
    Transfer* gone = driver_->interruptTransfer(pipe81_, 8);
    driver_->submit(*gone);
    sim::clock::advance(12);
    device_.present = false;
    // Much less than the polling interval of 10, so the transfer must end soon after the device
    // goes and not a whole interval later.
    sim::clock::advance(2);
    sim::clock::drainDpcs();
    const std::vector<Completion> done = driver_->completions();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].status, STATUS_CANCELLED);
    EXPECT_EQ(done[0].urbStatus, USBD_STATUS_CANCELED);
    EXPECT_EQ(done[1].status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(done[1].urbStatus, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(received(cancelled), 0u);
    // The transfer ended by the missing device is not counted as cancelled.
    EXPECT_EQ(sim::usb::isoCounters(0x81).cancelledUrbs, 1u);
}

TEST_F(InterruptTest, TransfersOnOtherPipesAreRefused) {
    // Opens the isochronous pipes, which gives the first case a valid handle of the wrong type in
    // inPipe_.
    startStreamingPipes();
    struct Case {
        const char* what;
        USBD_PIPE_HANDLE pipe;
        ULONG flags;
        USBD_STATUS urbStatus;
    };
    // The IRP status is the same for all three; the URB status separates an open pipe used wrongly
    // from a handle that names no open pipe.
    const Case cases[] = {
        {"an isochronous pipe", inPipe_, USBD_TRANSFER_DIRECTION_IN, USBD_STATUS_INVALID_PARAMETER},
        {"an OUT transfer", pipe81_, USBD_TRANSFER_DIRECTION_OUT, USBD_STATUS_INVALID_PARAMETER},
        {"a closed pipe", reinterpret_cast<USBD_PIPE_HANDLE>(0x10), USBD_TRANSFER_DIRECTION_IN,
         USBD_STATUS_INVALID_PIPE_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Transfer* t = driver_->interruptTransfer(c.pipe, 8);
        // Replaces the flags set by interruptTransfer, so that a case can ask for the OUT
        // direction on an IN pipe.
        t->urb()->UrbBulkOrInterruptTransfer.TransferFlags = c.flags;
        const std::size_t before = driver_->completionCount();
        // Even a refused transfer is answered with pending; its error is delivered through the
        // completion.
        EXPECT_EQ(driver_->submit(*t), STATUS_PENDING);
        sim::clock::drainDpcs();
        ASSERT_EQ(driver_->completionCount(), before + 1);
        EXPECT_EQ(driver_->completions().back().status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(driver_->completions().back().urbStatus, c.urbStatus);
    }
}

TEST_F(InterruptTest, CaptureHoldsTheSubmissionAndTheCompletionWithItsData) {
    // The process id keeps test processes that run at the same time from writing to the same file.
    const std::string path = ::testing::TempDir() + "interrupt_" + std::to_string(::getpid()) + ".pcap";
    ASSERT_TRUE(sim::usb::startCapture(path));
    Transfer* t = driver_->interruptTransfer(pipe81_, 8);
    // Queued before the submission, so the first poll finds data and the capture holds one
    // submission and one completion.
    device_.interruptPackets.push_back({0x11, 0x22, 0x33});
    driver_->submit(*t);
    sim::clock::advance(12);
    sim::clock::drainDpcs();
    // The capture is stopped before the file is read back.
    sim::usb::stopCapture();
    std::vector<std::uint8_t> header;
    const std::vector<veska::test::UsbmonRecord> r = veska::test::ReadUsbmonCapture(path, &header);
    // Removed ahead of the assertions, so a failing check leaves no file behind.
    std::remove(path.c_str());
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].type(), 'S');
    EXPECT_EQ(r[0].xferType(), 1) << "interrupt";
    EXPECT_EQ(r[0].epnum(), 0x81);
    // The submission carries the requested length of 8, the completion below the 3 bytes that
    // arrived.
    EXPECT_EQ(r[0].length(), 8u);
    // In usbmon records '<' marks an IN submission, which has no data to show yet.
    EXPECT_EQ(r[0].flagData(), '<');
    EXPECT_EQ(r[0].interval(), 10);
    EXPECT_EQ(r[1].type(), 'C');
    // The shared id is what pairs a completion with its submission.
    EXPECT_EQ(r[1].id(), r[0].id());
    EXPECT_EQ(r[1].status(), 0);
    EXPECT_EQ(r[1].length(), 3u);
    EXPECT_EQ(r[1].data(), (std::vector<std::uint8_t>{0x11, 0x22, 0x33}));
}

} // namespace
} // namespace usbtest

// The capture file's byte layout: pcap file header, record headers, 64-byte usbmon headers with setup
// bytes or isochronous counts, isochronous packet descriptors and data, little-endian throughout.
#include "tests/platform_usb/bus_fixture.h"
#include "tests/support/usbmon_reader.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace usbtest {
namespace {

using Record = veska::test::UsbmonRecord;
using veska::test::U32;
// Records simulated bus traffic into a capture file, reads the file back with a test reader and
// compares it field by field. Both tests start the pipes before the capture, so only the transfers
// submitted afterwards appear, and stop the capture before reading. A transfer leaves an 'S'
// record when submitted and a 'C' record when completed, with the URB address as the id that pairs
// them. Record times come from the simulated clock, so each expected time follows from the clock
// steps in the test.
constexpr auto ReadCapture = veska::test::ReadUsbmonCapture;

class CaptureTest : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        // The process id keeps test processes that run side by side from writing the same file.
        path_ = ::testing::TempDir() + "usbmon_" + std::to_string(::getpid()) + ".pcap";
    }
    void TearDown() override {
        // Repeated here because a failed ASSERT leaves the test body before its own stop; the
        // capture has to end before its file is removed.
        sim::usb::stopCapture();
        std::remove(path_.c_str());
        BusTest::TearDown();
    }
    std::string path_;
};

TEST_F(CaptureTest, ShortCaptureHasTheUsbmonLayout) {
    startStreamingPipes();
    sim::clock::advance(7); // a timestamp that is not zero
    ASSERT_TRUE(sim::usb::startCapture(path_));

    UrbBuffer get(sizeof(URB_CONTROL_DESCRIPTOR_REQUEST));
    std::uint8_t descriptor[18] = {};
    UsbBuildGetDescriptorRequest(get.get(), sizeof(URB_CONTROL_DESCRIPTOR_REQUEST),
                                 URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 1, 0, 0, descriptor, nullptr, 18,
                                 nullptr);
    ASSERT_EQ(driver_->callSync(get.get()), STATUS_SUCCESS);

    // Two packets of 4 bytes: their descriptors cover offsets 0 and 4 of an 8-byte buffer.
    Transfer* out = driver_->isoTransfer(outPipe_, false, 2, 4);
    // Distinct bytes, so shifted or reordered data would not compare equal.
    for (std::size_t i = 0; i < out->buffer.size(); ++i)
        out->buffer[i] = static_cast<std::uint8_t>(0xA0 + i);
    // The device sends 6 bytes into a packet with room for 392, which makes the submitted and
    // completed lengths differ.
    device_.inPacketBytes = 6;
    Transfer* in = driver_->isoTransfer(inPipe_, true, 1, 392);
    driver_->submit(*out);
    driver_->submit(*in);
    // Two frames are needed because the OUT transfer has two packets; the IN transfer is done
    // after the first.
    sim::clock::advance(2);
    sim::usb::stopCapture();

    std::vector<std::uint8_t> header;
    const std::vector<Record> r = ReadCapture(path_, &header);
    EXPECT_EQ(header, (std::vector<std::uint8_t>{0xd4, 0xc3, 0xb2, 0xa1, 2,    0,    4,    0,   0, 0, 0, 0, 0,
                                                 0,    0,    0,    0x00, 0x00, 0x04, 0x00, 220, 0, 0, 0}));
    // Three transfers with a submission and a completion each. The fixed indexes below depend on
    // this count, hence ASSERT.
    ASSERT_EQ(r.size(), 6u);
    for (const Record& rec : r) {
        EXPECT_EQ(rec.caplen, rec.bytes.size());
        // Data is what remains after the 64-byte header and 16 bytes per descriptor: the OUT
        // isochronous submission has 64 + 2 * 16 + 8 = 104 captured bytes, so 8 of data.
        EXPECT_EQ(rec.lenCap(), rec.caplen - 64 - 16 * rec.ndesc());
        EXPECT_EQ(rec.busnum(), 1);
        EXPECT_EQ(rec.devnum(), 1);
        // The time is stored twice, in the pcap record header and in the usbmon header, and both
        // must agree.
        EXPECT_EQ(rec.sec(), rec.tsSec);
        EXPECT_EQ(static_cast<std::uint32_t>(rec.usec()), rec.tsUsec);
    }

    // Control submission: setup bytes, no data yet.
    const Record& s = r[0];
    EXPECT_EQ(s.type(), 'S');
    EXPECT_EQ(s.xferType(), 2);
    EXPECT_EQ(s.epnum(), 0x80);
    EXPECT_EQ(s.flagSetup(), 0);
    EXPECT_EQ(s.flagData(), '<');
    // Linux's -EINPROGRESS: a submission has no final status yet.
    EXPECT_EQ(s.status(), -115);
    // The length is what was asked for, while the captured length is 0 because the device has not
    // answered.
    EXPECT_EQ(s.length(), 18u);
    EXPECT_EQ(s.lenCap(), 0u);
    // Setup values are stored low byte first, so the requested length 18 ends the packet as 0x12,
    // 0x00.
    EXPECT_EQ(s.setup(), (std::vector<std::uint8_t>{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}));
    EXPECT_EQ(s.id(), reinterpret_cast<std::uintptr_t>(get.get()));
    EXPECT_EQ(s.tsSec, 0u);
    // The clock stood at 7 milliseconds, which is 7000 microseconds.
    EXPECT_EQ(s.tsUsec, 7000u);
    EXPECT_EQ(s.len, 64u); // no data: the original length is the captured one
    // Control completion: the descriptor bytes.
    const Record& c = r[1];
    EXPECT_EQ(c.type(), 'C');
    EXPECT_EQ(c.id(), s.id());
    EXPECT_EQ(c.flagSetup(), '-');
    EXPECT_EQ(c.flagData(), 0);
    EXPECT_EQ(c.status(), 0);
    EXPECT_EQ(c.length(), 18u);
    EXPECT_EQ(c.data(), device_.device);
    EXPECT_EQ(c.len, 64u + 18u);

    // Isochronous OUT submission: two descriptors, then the data.
    const Record& os = r[2];
    EXPECT_EQ(os.type(), 'S');
    EXPECT_EQ(os.xferType(), 0);
    EXPECT_EQ(os.epnum(), 0x03);
    EXPECT_EQ(os.flagSetup(), '-');
    EXPECT_EQ(os.numdesc(), 2);
    EXPECT_EQ(os.errorCount(), 0);
    EXPECT_EQ(os.ndesc(), 2u);
    EXPECT_EQ(os.interval(), 1);
    // Submitted at time 7, so the first frame still to come is 8.
    EXPECT_EQ(os.startFrame(), 8);
    EXPECT_EQ(os.xferFlags(), 0x0002u); // ISO_ASAP
    EXPECT_EQ(os.descOffset(1), 4u);
    EXPECT_EQ(os.descLength(1), 4u);
    EXPECT_EQ(os.data(), out->buffer);
    // IN submission (no data), then the completions in frame order: OUT after its second frame, IN after
    // its first.
    const Record& is = r[3];
    EXPECT_EQ(is.epnum(), 0x82);
    EXPECT_EQ(is.flagData(), '<');
    EXPECT_EQ(is.xferFlags(), 0x0202u); // ISO_ASAP | DIR_IN
    EXPECT_EQ(is.length(), 392u);
    // IN was submitted last but completes first: it needs only frame 8, while OUT needs frames 8
    // and 9.
    const Record& ic = r[4];
    EXPECT_EQ(ic.type(), 'C');
    EXPECT_EQ(ic.epnum(), 0x82);
    EXPECT_EQ(ic.id(), reinterpret_cast<std::uintptr_t>(in->urb()));
    EXPECT_EQ(ic.status(), 0);
    EXPECT_EQ(ic.ndesc(), 1u);
    EXPECT_EQ(ic.descStatus(0), 0);
    EXPECT_EQ(ic.descLength(0), 6u);
    // A completion counts the bytes received, not the 392 offered.
    EXPECT_EQ(ic.length(), 6u);
    EXPECT_EQ(ic.data(), std::vector<std::uint8_t>(6, 7)); // bus frame 8 is the device's frame 7
    EXPECT_EQ(ic.tsUsec, 8000u);
    const Record& oc = r[5];
    EXPECT_EQ(oc.type(), 'C');
    EXPECT_EQ(oc.epnum(), 0x03);
    EXPECT_EQ(oc.flagData(), '>');
    // The OUT data is already in the submission record and is not repeated here.
    EXPECT_EQ(oc.lenCap(), 0u);
    EXPECT_EQ(oc.tsUsec, 9000u);
}

// Four records result: the control pair at 0 and 1, then the isochronous pair at 2 and 3.
TEST_F(CaptureTest, FailedTransfersCarryLinuxStatuses) {
    startStreamingPipes();
    ASSERT_TRUE(sim::usb::startCapture(path_));
    // Matches the request code 0x01 passed to UsbBuildVendorRequest below, so that request stalls.
    device_.stallRequest = 0x01;
    UrbBuffer set(sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    std::uint8_t rate[3] = {0x11, 0x22, 0x01};
    UsbBuildVendorRequest(set.get(), URB_FUNCTION_CLASS_ENDPOINT, sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          0, 0, 0x01, 0x0100, 0x82, rate, nullptr, 3, nullptr);
    EXPECT_EQ(driver_->callSync(set.get()), STATUS_UNSUCCESSFUL);
    Transfer* t = driver_->isoTransfer(inPipe_, true, 1, 392);
    driver_->submit(*t);
    // The clock has not moved since the submission, so the transfer is still pending and the
    // cancel is what ends it.
    IoCancelIrp(t->irp);
    // Runs queued DPCs while the capture is still on, so a completion delivered by one is
    // recorded.
    sim::clock::drainDpcs();
    sim::usb::stopCapture();

    std::vector<std::uint8_t> header;
    const std::vector<Record> r = ReadCapture(path_, &header);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].flagData(), 0); // OUT submission carries its data
    EXPECT_EQ(r[0].data(), (std::vector<std::uint8_t>{0x11, 0x22, 0x01}));
    EXPECT_EQ(r[1].status(), -32);  // stall: -EPIPE
    EXPECT_EQ(r[3].status(), -104); // cancelled: -ECONNRESET
}

} // namespace
} // namespace usbtest

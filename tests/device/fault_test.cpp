// Injected faults and how the device shows them to the bus: unplug, an endpoint that stops answering,
// stalled or unanswered requests, odd GET_CUR answers, and short or malformed descriptors.
#include "test_host.h"

#include "platform/usb/urb.h"

#include <gtest/gtest.h>

namespace vdev {
namespace {

using sim::ControlResult;
using test::TestHost;

TEST(DeviceFaults, UnpluggedDeviceAnswersNothing) {
    VeskaDevice device;
    TestHost host(device);
    host.startStreams(48000, 2, 2);
    device.unplug();
    EXPECT_FALSE(device.connected());
    EXPECT_EQ(host.getDescriptor(kDescDevice, 0, 18).result, ControlResult::NoResponse);
    // One millisecond of 24-bit stereo at 48 kHz: 48 frames of 6 bytes are 288 bytes.
    const std::vector<std::uint8_t> packet(288, 0);
    const auto r = host.frame(&packet, 300);
    EXPECT_EQ(r.outStatus, sim::PacketResult::NotResponding);
    EXPECT_EQ(r.inStatus, sim::PacketResult::NotResponding);
    const std::vector<std::uint8_t> report = {0x12, 0x34, 0x07, 0, 1, 0x80};
    EXPECT_EQ(host.request(0x21, kHidSetReport, 0x0200, kHidInterface, 32, report).result,
              ControlResult::NoResponse);

    // Plugged back in, it is a fresh device: unconfigured, at its power-on rate.
    device.reconnect();
    EXPECT_TRUE(device.connected());
    EXPECT_EQ(device.configuration(), 0);
    EXPECT_EQ(device.alternate(kCaptureInterface), 0);
    // The streams ran at 48000 before the unplug, so the rate was really reset. Selecting
    // configuration 0 does less: it keeps the rates.
    EXPECT_EQ(device.rate(kCaptureEndpoint), 44100u);
    EXPECT_EQ(host.getDescriptor(kDescDevice, 0, 18).result, ControlResult::Ok);
}

TEST(DeviceFaults, EndpointStopsAnsweringFromAGivenFrame) {
    struct Case {
        std::uint8_t endpoint;
        bool out;
    };
    for (const Case c : {Case{kCaptureEndpoint, false}, Case{kPlaybackEndpoint, true}}) {
        SCOPED_TRACE(int(c.endpoint));
        // A new device for each case starts its frames at 0, so a fault set for frame 5 leaves
        // frames 0 to 4 good and makes 5 to 9 fail.
        VeskaDevice device;
        TestHost host(device);
        host.startStreams(48000, 2, 2);
        device.setEndpointNotResponding(c.endpoint, 5);
        const std::vector<std::uint8_t> packet(288, 0x22);
        for (std::uint64_t f = 0; f < 10; ++f) {
            const auto r = host.frame(&packet, 300);
            const sim::PacketResult faulted = c.out ? r.outStatus : r.inStatus;
            const sim::PacketResult other = c.out ? r.inStatus : r.outStatus;
            EXPECT_EQ(faulted, f < 5 ? sim::PacketResult::Ok : sim::PacketResult::NotResponding)
                << "frame " << f;
            EXPECT_EQ(other, sim::PacketResult::Ok);
            if (!c.out && f >= 5) {
                EXPECT_TRUE(r.in.empty());
            }
        }
        const DeviceCounters counters = device.counters();
        EXPECT_EQ(counters.notRespondingPackets, 5u);
        if (c.out) {
            // Only five packets of 48 frames got in, 240 frames in all. Playback goes on without
            // new data, which empties the FIFO.
            EXPECT_EQ(counters.outFrames, 5u * 48u);
            EXPECT_GT(counters.underruns, 0u) << "the FIFO ran dry";
        } else {
            // Sampling goes on during the fault, and each period the host could not collect counts
            // as 48 lost frames, 240 in all. A period is due one frame after it was sampled, hence
            // the shift in the message.
            EXPECT_EQ(counters.overruns, 5u * 48u)
                << "periods sampled in frames 4..8 were due in frames 5..9";
        }
        // The streams stay set up during the fault: the next frame works again without selecting
        // the interface anew.
        device.clearEndpointNotResponding(c.endpoint);
        const auto r = host.frame(&packet, 300);
        EXPECT_EQ(c.out ? r.outStatus : r.inStatus, sim::PacketResult::Ok);
    }
}

// A fault names the request type, request, value and index to match, then the result to give and
// how often. An empty value matches any value, and a count of 0 keeps the fault until
// clearRequestFaults().
TEST(DeviceFaults, InjectedRequestFaultsMatchCountAndClear) {
    VeskaDevice device;
    TestHost host(device);
    host.setConfiguration(1);
    // Selecting capture alternate 2 stalls once, then works.
    device.addRequestFault({0x01, kSetInterface, 2, kCaptureInterface, ControlResult::Stall, 1});
    EXPECT_EQ(host.setInterface(kCaptureInterface, 1), ControlResult::Ok)
        << "other alternates are not matched";
    // The selection of alternate 1 did not use up the count of one, so this first match stalls and
    // the repeat below goes through.
    EXPECT_EQ(host.setInterface(kCaptureInterface, 2), ControlResult::Stall);
    EXPECT_EQ(device.alternate(kCaptureInterface), 1) << "a stalled selection changes nothing";
    EXPECT_EQ(host.setInterface(kCaptureInterface, 2), ControlResult::Ok);
    // The capture rate request hangs until cleared; the playback one goes through.
    device.addRequestFault(
        {0x22, kAudioSetCur, std::nullopt, kCaptureEndpoint, ControlResult::NoResponse, 0});
    // Repeated to show that a count of 0 does not run out. The two requests differ only in wIndex,
    // which is what keeps the playback one from matching.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(host.setRate(kPlaybackEndpoint, 96000), ControlResult::Ok);
        EXPECT_EQ(host.setRate(kCaptureEndpoint, 96000), ControlResult::NoResponse);
    }
    EXPECT_EQ(device.rate(kCaptureEndpoint), 44100u);
    device.clearRequestFaults();
    EXPECT_EQ(host.setRate(kCaptureEndpoint, 96000), ControlResult::Ok);
    EXPECT_EQ(device.rate(kCaptureEndpoint), 96000u);
}

TEST(DeviceFaults, GetCurCanFailOrAnswerAnOddRate) {
    VeskaDevice device;
    TestHost host(device);
    host.setConfiguration(1);
    // Replaces only the value GET_CUR reports, 22050 = 0x5622 sent as 22 56 00. The accepted rates
    // do not change, and clearing the override brings back the real rate, 44100 = 0xAC44.
    device.setGetCurAnswer(22050);
    EXPECT_EQ(host.getCur().data, (std::vector<std::uint8_t>{0x22, 0x56, 0x00}));
    EXPECT_EQ(host.setRate(kCaptureEndpoint, 22050), ControlResult::Stall)
        << "and the device refuses it back";
    device.setGetCurAnswer(std::nullopt);
    EXPECT_EQ(host.getCur().data, (std::vector<std::uint8_t>{0x44, 0xAC, 0x00}));
    device.addRequestFault({0xA1, kAudioGetCur, kSamplingFreqControl, 0, ControlResult::Stall, 0});
    EXPECT_EQ(host.getCur().result, ControlResult::Stall);
}

TEST(DeviceFaults, DescriptorAnswersComeShortOrWithTheWrongType) {
    VeskaDevice device;
    TestHost host(device);
    // Takes 2 bytes off each of the next 2 descriptor answers, whichever descriptor is asked for:
    // 18 becomes 16 and 9 becomes 7.
    device.shortenDescriptorAnswers(2, 2);
    EXPECT_EQ(host.getDescriptor(kDescDevice, 0, 18).data.size(), 16u);
    EXPECT_EQ(host.getDescriptor(kDescConfiguration, 0, 9).data.size(), 7u);
    EXPECT_EQ(host.getDescriptor(kDescDevice, 0, 18).data.size(), 18u) << "the third answer is whole";

    // Overwrites the type byte at offset 1 in a single answer and leaves its length alone, so a
    // host that checks only the size would not notice.
    device.corruptDescriptorType(1, 0x07);
    const test::Reply wrong = host.getDescriptor(kDescDevice, 0, 18);
    ASSERT_EQ(wrong.data.size(), 18u);
    EXPECT_EQ(wrong.data[1], 0x07);
    EXPECT_EQ(host.getDescriptor(kDescDevice, 0, 18).data[1], kDescDevice);
}

TEST(DeviceFaults, TotalLengthBelowNineIsWhatTheHeadSays) {
    DeviceOptions options;
    options.layout.totalLengthField = 4;
    VeskaDevice device(options);
    TestHost host(device);
    const test::Reply head = host.getDescriptor(kDescConfiguration, 0, 9);
    ASSERT_EQ(head.data.size(), 9u);
    // The head still arrives with all 9 bytes; only the field is wrong. A host that sized its next
    // read from it would ask for less than the head it already has.
    EXPECT_EQ(head.data[2] | head.data[3] << 8, 4);
}

} // namespace
} // namespace vdev

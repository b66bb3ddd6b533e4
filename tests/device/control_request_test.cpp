// Endpoint 0 as the driver's control layer uses it: the request table in order, with the state each
// request needs, and what the device keeps and logs.
#include "test_host.h"

#include <gtest/gtest.h>

#include <string>

namespace vdev {
namespace {

using sim::ControlResult;
using test::TestHost;

// One row of the request table: the setup packet, the data sent with it and the outcome expected.
// Rows that expect a stall, or that send data to the device, leave `answer` empty, because run()
// compares it only for successful requests with the kDirIn bit set.
struct Step {
    std::string what;
    std::uint8_t type, request;
    std::uint16_t value, index, length;
    std::vector<std::uint8_t> out;
    ControlResult result;
    std::vector<std::uint8_t> answer; // device-to-host requests that succeed
};

// Encodes a sampling rate as the three bytes the audio requests carry, low byte first; bits above
// the 24th are dropped. 48000 is 0x00BB80 and becomes 80 BB 00; 96000 is 0x017700 and becomes 00
// 77 01.
std::vector<std::uint8_t> rate3(std::uint32_t hz) {
    return {static_cast<std::uint8_t>(hz), static_cast<std::uint8_t>(hz >> 8),
            static_cast<std::uint8_t>(hz >> 16)};
}

// Sends the steps through one host to the caller's device, so each step meets the state left by
// those before it. The checks are EXPECTs and do not stop the loop: one wrong step can make later
// ones fail too, so start from the first trace reported.
void run(VeskaDevice& device, const std::vector<Step>& steps) {
    TestHost host(device);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const test::Reply r = host.request(s.type, s.request, s.value, s.index, s.length, s.out);
        EXPECT_EQ(r.result, s.result);
        if (s.result == ControlResult::Ok && (s.type & kDirIn) != 0) {
            EXPECT_EQ(r.data, s.answer);
        }
    }
}

constexpr ControlResult Ok = ControlResult::Ok;
constexpr ControlResult Stall = ControlResult::Stall;

TEST(DeviceRequests, StandardAndAudioRequestsInSequence) {
    VeskaDevice device;
    // The rows depend on their order. The first two stall because no configuration is selected
    // yet. The rate requests carry the endpoint address in wIndex, 0x82 for capture and 0x03 for
    // playback, and the two rates are set apart on purpose: GET_CUR to the interface must return
    // the capture rate 96000, not the playback rate 48000. The short read gets the first two bytes
    // of 00 77 01.
    run(device,
        {
            {"interface request before a configuration", 0x01, kSetInterface, 1, 2, 0, {}, Stall, {}},
            {"rate before a configuration", 0x22, kAudioSetCur, 0x0100, 0x82, 3, rate3(48000), Stall, {}},
            {"address", 0x00, kSetAddress, 5, 0, 0, {}, Ok, {}},
            {"unknown configuration", 0x00, kSetConfiguration, 2, 0, 0, {}, Stall, {}},
            {"configure", 0x00, kSetConfiguration, 1, 0, 0, {}, Ok, {}},
            {"configuration read back", 0x80, kGetConfiguration, 0, 0, 1, {}, Ok, {1}},
            {"device status", 0x80, kGetStatus, 0, 0, 2, {}, Ok, {0, 0}},
            {"endpoint status", 0x82, kGetStatus, 0, 0x82, 2, {}, Ok, {0, 0}},
            {"capture alternate 1", 0x01, kSetInterface, 1, 2, 0, {}, Ok, {}},
            {"capture alternate 2", 0x01, kSetInterface, 2, 2, 0, {}, Ok, {}},
            {"alternate read back", 0x81, kGetInterface, 0, 2, 1, {}, Ok, {2}},
            {"playback alternate 2", 0x01, kSetInterface, 2, 3, 0, {}, Ok, {}},
            {"no alternate 3", 0x01, kSetInterface, 3, 2, 0, {}, Stall, {}},
            {"control interface has alternate 0 only", 0x01, kSetInterface, 1, 1, 0, {}, Stall, {}},
            {"no interface 7", 0x01, kSetInterface, 0, 7, 0, {}, Stall, {}},
            {"rate to playback", 0x22, kAudioSetCur, 0x0100, 0x03, 3, rate3(48000), Ok, {}},
            {"rate to capture", 0x22, kAudioSetCur, 0x0100, 0x82, 3, rate3(96000), Ok, {}},
            {"GET_CUR answers the capture rate", 0xA1, kAudioGetCur, 0x0100, 0, 3, {}, Ok, rate3(96000)},
            {"GET_CUR with a short buffer", 0xA1, kAudioGetCur, 0x0100, 0, 2, {}, Ok, {0x00, 0x77}},
            {"GET_CUR of an endpoint", 0xA2, kAudioGetCur, 0x0100, 0x03, 3, {}, Ok, rate3(48000)},
            {"GET_CUR of another control", 0xA1, kAudioGetCur, 0x0200, 0, 3, {}, Stall, {}},
            {"unsupported rate 88200", 0x22, kAudioSetCur, 0x0100, 0x82, 3, rate3(88200), Stall, {}},
            {"unsupported rate 22050", 0x22, kAudioSetCur, 0x0100, 0x03, 3, rate3(22050), Stall, {}},
            {"rate to the HID endpoint", 0x22, kAudioSetCur, 0x0100, 0x81, 3, rate3(48000), Stall, {}},
            {"rate to no endpoint", 0x22, kAudioSetCur, 0x0100, 0x04, 3, rate3(48000), Stall, {}},
            {"rate of 2 bytes", 0x22, kAudioSetCur, 0x0100, 0x82, 2, {0x80, 0xBB}, Stall, {}},
            {"another control selector", 0x22, kAudioSetCur, 0x0200, 0x82, 3, rate3(48000), Stall, {}},
            {"clear halt of capture", 0x02, kClearFeature, 0, 0x82, 0, {}, Ok, {}},
            {"clear halt of playback", 0x02, kClearFeature, 0, 0x03, 0, {}, Ok, {}},
            {"clear halt of no endpoint", 0x02, kClearFeature, 0, 0x05, 0, {}, Stall, {}},
            {"vendor request", 0x40, 0x01, 0, 0, 0, {}, Stall, {}},
            {"device qualifier of a full-speed device", 0x80, kGetDescriptor, 0x0600, 0, 10, {}, Stall, {}},
            {"second configuration", 0x80, kGetDescriptor, 0x0201, 0, 9, {}, Stall, {}},
            {"string beyond the table", 0x80, kGetDescriptor, 0x0309, 0x0409, 255, {}, Stall, {}},
            {"HID idle", 0x21, kHidSetIdle, 0, 0, 0, {}, Ok, {}},
            {"HID idle on an audio interface", 0x21, kHidSetIdle, 0, 1, 0, {}, Stall, {}},
            {"unconfigure", 0x00, kSetConfiguration, 0, 0, 0, {}, Ok, {}},
            {"interfaces gone with the configuration", 0x81, kGetInterface, 0, 2, 1, {}, Stall, {}},
        });
    // Configuration 0 puts both streaming interfaces back to alternate 0; each had last been set
    // to alternate 2.
    EXPECT_EQ(device.configuration(), 0);
    EXPECT_EQ(device.alternate(kCaptureInterface), 0);
    EXPECT_EQ(device.alternate(kPlaybackInterface), 0);
    // Rates survive the configuration (they belong to the clock), refused ones left no trace.
    EXPECT_EQ(device.rate(kPlaybackEndpoint), 48000u);
    // The refused capture rows include 88200, the two bytes 80 BB that begin 48000, and a full
    // 48000 sent with selector 0x0200. Had the device stored one of them, this would no longer
    // read 96000.
    EXPECT_EQ(device.rate(kCaptureEndpoint), 96000u);
}

// No configuration is selected here, so descriptors must be answered without one. The answer is as
// long as the smaller of the requested length and the descriptor itself: 8 asked of the 18-byte
// device descriptor gives 8, and 64 asked gives 18.
TEST(DeviceRequests, GetDescriptorCutsEachAnswerToTheRequest) {
    VeskaDevice device;
    TestHost host(device);
    const DescriptorSet& d = device.descriptors();
    const std::vector<std::uint8_t> report = hidReportDescriptor();
    struct Case {
        std::string what;
        test::Reply reply;
        std::vector<std::uint8_t> expected;
    };
    // The requests run in order while this array is being initialised; the loop below only
    // compares the stored replies, after the device has answered the last of them.
    const Case cases[] = {
        {"device, 64 asked", host.getDescriptor(kDescDevice, 0, 64), d.device},
        {"device, 8 asked", host.getDescriptor(kDescDevice, 0, 8), {d.device.begin(), d.device.begin() + 8}},
        {"configuration head",
         host.getDescriptor(kDescConfiguration, 0, 9),
         {d.configuration.begin(), d.configuration.begin() + 9}},
        {"whole configuration", host.getDescriptor(kDescConfiguration, 0, 0xFFFF), d.configuration},
        {"configuration, 4 asked",
         host.getDescriptor(kDescConfiguration, 0, 4),
         {d.configuration.begin(), d.configuration.begin() + 4}},
        {"device from the interface form", host.getDescriptor(kDescDevice, 0, 18, kRecipientInterface),
         d.device},
        {"device from the endpoint form", host.getDescriptor(kDescDevice, 0, 18, kRecipientEndpoint),
         d.device},
        {"language ids", host.getDescriptor(kDescString, 0, 255), d.strings[0]},
        {"product string", host.getDescriptor(kDescString, 2, 255, 0, 0x0409), d.strings[2]},
        {"HID report descriptor", host.getDescriptor(kDescHidReport, 0, 255, kRecipientInterface, 0), report},
        {"HID class descriptor", host.getDescriptor(kDescHid, 0, 9, kRecipientInterface, 0), d.hid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.reply.result, ControlResult::Ok);
        EXPECT_EQ(c.reply.data, c.expected);
    }
    EXPECT_EQ(host.getDescriptor(kDescHidReport, 0, 255, kRecipientInterface, 1).result, ControlResult::Stall)
        << "interface 1 has no report descriptor";
}

TEST(DeviceRequests, ThreeInterfaceLayoutHasNoHidRequests) {
    DeviceOptions options;
    options.layout.hidInterface = false;
    VeskaDevice device(options);
    TestHost host(device);
    // The configuration must be in place first: SET_INTERFACE stalls on an unconfigured device
    // anyway, so without this the check on interface 0 would pass for the wrong reason.
    ASSERT_EQ(host.setConfiguration(1), ControlResult::Ok);
    EXPECT_EQ(host.getDescriptor(kDescHidReport, 0, 255, kRecipientInterface, 0).result,
              ControlResult::Stall);
    EXPECT_EQ(host.request(0x21, kHidSetIdle, 0, 0, 0).result, ControlResult::Stall);
    // Interface numbers do not shift when the HID interface is left out: the audio interfaces stay
    // at 1 to 3, so number 0 names nothing.
    EXPECT_EQ(host.setInterface(0, 0), ControlResult::Stall);
    // The driver's rate read still works: it is answered for index 0 whatever sits there.
    EXPECT_EQ(host.getCur().data, rate3(44100));
    const std::vector<std::uint8_t> report = {0x12, 0x34, 0x07, 0, 1, 0x80};
    EXPECT_EQ(host.request(0x21, kHidSetReport, 0x0200, 0, 32, report).result, ControlResult::Stall);
}

TEST(DeviceRequests, ConfiguredRateSetDecidesWhatIsAccepted) {
    DeviceOptions options;
    options.acceptedRates = {48000};
    // Set together with the accepted rates, since the default power-on rate of 44100 is not among
    // them.
    options.powerOnRate = 48000;
    VeskaDevice device(options);
    TestHost host(device);
    host.setConfiguration(1);
    EXPECT_EQ(host.setRate(kCaptureEndpoint, 44100), ControlResult::Stall);
    EXPECT_EQ(host.setRate(kCaptureEndpoint, 48000), ControlResult::Ok);
    EXPECT_EQ(host.getCur().data, rate3(48000));
}

// The log keeps every request in order with its setup and data: the rate pair as the driver sends it.
TEST(DeviceRequests, ControlLogRecordsSetupAndData) {
    VeskaDevice device;
    TestHost host(device);
    host.setConfiguration(1);
    host.setRate(kPlaybackEndpoint, 48000);
    host.setRate(kCaptureEndpoint, 48000);
    host.getCur();
    host.request(0x40, 0x10, 0, 0, 0);
    const std::vector<ControlRecord> log = device.controlLog();
    // Entry 0 is the configuration, 1 and 2 are the playback and capture rates, 3 is the GET_CUR
    // and 4 the refused vendor request. The ASSERT ends the test before the indexing below can run
    // past a shorter log.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[1].setup.bmRequestType, 0x22);
    EXPECT_EQ(log[1].setup.wIndex, 0x03);
    EXPECT_EQ(log[1].data, (std::vector<std::uint8_t>{0x80, 0xBB, 0x00}));
    EXPECT_EQ(log[2].setup.wIndex, 0x82);
    EXPECT_EQ(log[2].result, ControlResult::Ok);
    EXPECT_EQ(log[3].setup.bmRequestType, 0xA1);
    // For a device-to-host request the logged data is the device's answer, here the capture rate
    // just set, not bytes the host sent.
    EXPECT_EQ(log[3].data, (std::vector<std::uint8_t>{0x80, 0xBB, 0x00}));
    EXPECT_EQ(log[4].result, ControlResult::Stall);
    const DeviceCounters c = device.counters();
    EXPECT_EQ(c.controlRequests, 5u);
    EXPECT_EQ(c.stalls, 1u);
}

} // namespace
} // namespace vdev

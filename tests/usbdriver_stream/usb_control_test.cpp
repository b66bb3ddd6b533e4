// The USB control layer against the simulated VESKA-2: the open's descriptor reads and configuration,
// interface selection and the pipe list, the sampling-frequency requests.
#include "device/usb_codes.h"
#include "platform/sim/usb.h"
#include "tests/usbdriver_stream/stream_test.h"
#include "usbdriver/iso_cycle.h"
#include "usbdriver/stream_engine.h"
#include "usbdriver/usb_control.h"

#include <functional>
#include <gtest/gtest.h>

namespace veska::test {
namespace {

using UsbControlTest = StreamTest;

// Keeps the log's order, so callers can tell by position which endpoint was asked first. Type 0x22
// is a class request to an endpoint, host to device. A stalled request is logged too, and so are
// the ones the open sends, so a test that runs after an open compares against a count taken
// beforehand.
std::vector<vdev::ControlRecord> RateRequests(vdev::VeskaDevice& device) {
    std::vector<vdev::ControlRecord> out;
    for (const vdev::ControlRecord& r : device.controlLog()) {
        if (r.setup.bmRequestType == 0x22 && r.setup.bRequest == vdev::kAudioSetCur)
            out.push_back(r);
    }
    return out;
}

bool ListsEndpoint(const StreamEngine* e, UCHAR endpoint) {
    for (ULONG i = 0; i < e->pipeCount; ++i) {
        if (e->pipes[i]->EndpointAddress == endpoint)
            return true;
    }
    return false;
}

// Needs an open engine, because the loop bound comes from the configuration descriptor, which the
// close sets to null. Slots of the list may be null and are skipped. The result points at the
// engine's own entry, so it shows the pipe count and alternate as the engine last recorded them.
const USBD_INTERFACE_INFORMATION* ListedInterface(const StreamEngine* e, UCHAR number) {
    for (ULONG i = 0; i < e->configDescriptor->bNumInterfaces; ++i) {
        if (e->interfaceList[i] != nullptr && e->interfaceList[i]->InterfaceNumber == number)
            return e->interfaceList[i];
    }
    return nullptr;
}

TEST_F(UsbControlTest, OpenConfiguresTheDeviceAndLeavesItIdleAtTheDefaults) {
    StreamRig& r = rig();
    ASSERT_EQ(r.open(), STATUS_SUCCESS);
    StreamEngine* e = r.engine();

    EXPECT_EQ(e->config.sampleRate, 44100u);
    EXPECT_EQ(e->config.bufferSize, 256u);
    EXPECT_EQ(e->config.bufferCount, 4u);
    const ULONG endpointState[7] = {1, 0, 0, 1, 0, 0, 0};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(e->config.endpointState[i], endpointState[i]) << i;
    EXPECT_EQ(e->config.versionBytes[0], 0);
    EXPECT_EQ(e->config.versionBytes[1], 1);
    EXPECT_EQ(e->config.versionBytes[2], 0);
    EXPECT_EQ(r.status()->sampleRate, 44100u);
    EXPECT_EQ(r.status()->bufferSize, 256u);
    EXPECT_EQ(r.status()->bufferCount, 4u);
    EXPECT_EQ(r.status()->captureBits, 24u);
    EXPECT_EQ(r.status()->playbackBits, 24u);

    // Configured, both streaming interfaces idle, only the HID pipe listed, both endpoints at the rate.
    EXPECT_EQ(r.device().configuration(), vdev::kConfigurationValue);
    EXPECT_EQ(r.device().alternate(2), 0);
    EXPECT_EQ(r.device().alternate(3), 0);
    EXPECT_EQ(e->pipeCount, 1u);
    EXPECT_EQ(e->pipes[0]->EndpointAddress, vdev::kHidEndpoint);
    auto rates = RateRequests(r.device());
    // The two entries are indexed below, so a wrong count has to end the test here. Playback
    // endpoint 0x03 comes before capture endpoint 0x82.
    ASSERT_EQ(rates.size(), 2u);
    EXPECT_EQ(rates[0].setup.wIndex, 0x03);
    EXPECT_EQ(rates[1].setup.wIndex, 0x82);
    EXPECT_EQ(r.device().rate(0x82), 44100u);
    // At 44100 Hz a 1 ms frame carries 44.1 samples, so two packets of 44 make the 88 of one
    // playback URB. Capture leaves headroom: 48 samples of 24-bit stereo, 6 bytes each, make 288
    // bytes per packet.
    EXPECT_EQ(e->samplesPerOutUrb, 88u);
    EXPECT_EQ(e->packetsPerOutUrb, 2u);
    EXPECT_EQ(e->maxInSamples, 48u);
    EXPECT_EQ(e->inPacketBytes, 288u);
    EXPECT_EQ(e->streaming, 0u);
    EXPECT_EQ(e->inStream, nullptr);
    EXPECT_EQ(e->outStream, nullptr);

    // Close unconfigures and gives everything back (the fixture checks the pool).
    r.close();
    EXPECT_EQ(r.device().configuration(), 0);
    // The engine record itself outlives the close, so e can still be read here. What it pointed to
    // is gone, and the null pointers show that nothing stale is left in it.
    EXPECT_EQ(e->configDescriptor, nullptr);
    EXPECT_EQ(e->interfaceList, nullptr);
}

TEST_F(UsbControlTest, StoredRate96000StreamsCaptureAt16BitsAndPlaybackAt24) {
    StreamRig& r = rig();
    DeviceConfig cfg{};
    cfg.sampleRate = 96000;
    cfg.bufferSize = 256;
    cfg.bufferCount = 4;
    // Has to come before the open, which is when the engine takes its settings from the stored
    // record. The fields not set above stay zero from the initialiser.
    r.storeConfig(ConfigBytes(cfg));
    ASSERT_EQ(r.open(), STATUS_SUCCESS);
    EXPECT_EQ(r.status()->captureBits, 16u);
    EXPECT_EQ(r.status()->playbackBits, 24u);
    // 16-bit stereo takes 4 bytes a sample, so 392 bytes hold 98 samples, two more than the 96
    // that 96000 Hz brings in each 1 ms frame.
    EXPECT_EQ(r.engine()->inPacketBytes, 392u);
    ASSERT_EQ(r.start(), STATUS_SUCCESS);
    // The alternate follows the sample width: capture at 16 bits runs on alternate 1, playback at
    // 24 bits on alternate 2.
    EXPECT_EQ(r.device().alternate(2), 1);
    EXPECT_EQ(r.device().alternate(3), 2);
    EXPECT_EQ(r.device().rate(0x82), 96000u);
}

TEST_F(UsbControlTest, DescriptorAnswersAreRetriedAndWrongShapesFailTheOpen) {
    struct Case {
        const char* what;
        std::function<void(vdev::DeviceOptions&)> layout;
        std::function<void(vdev::VeskaDevice&)> fault;
        NTSTATUS open;
        size_t deviceDescriptorReads;
    };
    // A bad answer is asked for again up to three reads in all. Two short answers therefore still
    // end in success on the third read, while three short or mistyped ones fail the open. In the
    // last case the device descriptor is good at the first read, and the open fails on a total
    // length of 4, less than the 9 bytes of a configuration descriptor's own header.
    const Case cases[] = {
        {"two answers 2 bytes short, then a good one",
         {},
         [](auto& d) { d.shortenDescriptorAnswers(2, 2); },
         STATUS_SUCCESS,
         3},
        {"three answers 2 bytes short",
         {},
         [](auto& d) { d.shortenDescriptorAnswers(3, 2); },
         STATUS_DEVICE_DATA_ERROR,
         3},
        {"three answers of the wrong type",
         {},
         [](auto& d) { d.corruptDescriptorType(3, 5); },
         STATUS_DEVICE_DATA_ERROR,
         3},
        {"configuration total length 4",
         [](auto& o) { o.layout.totalLengthField = 4; },
         {},
         STATUS_DEVICE_DATA_ERROR,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RigOptions options;
        // The layout shapes the device as the rig builds it, so it is applied to the options
        // first; the fault needs the finished device and is armed afterwards, before the open.
        // Either function may be empty, and calling an empty one would throw.
        if (c.layout)
            c.layout(options.device);
        StreamRig& r = rig(options);
        if (c.fault)
            c.fault(r.device());
        const std::vector<std::uint8_t> stored = r.storedConfig();
        EXPECT_EQ(r.open(), c.open);
        size_t reads = 0;
        // The high byte of wValue is the descriptor type, and 1 is the device descriptor. Reads of
        // the configuration descriptor are left out of the count, and each match adds one.
        for (const vdev::ControlRecord& rec : r.device().controlLog())
            reads += rec.setup.bRequest == vdev::kGetDescriptor && (rec.setup.wValue >> 8) == 1;
        EXPECT_EQ(reads, c.deviceDescriptorReads);
        if (c.open != STATUS_SUCCESS) {
            EXPECT_EQ(r.engine()->deviceDescriptor, nullptr);
            EXPECT_EQ(r.engine()->configDescriptor, nullptr);
            EXPECT_EQ(r.device().configuration(), 0);
            r.close();
            // A failed open loaded nothing, so its close keeps the stored configuration.
            EXPECT_EQ(r.storedConfig(), stored);
        }
        // Every case uses the default port, so this device has to be unplugged before the next rig
        // can plug its own.
        dropRigs();
    }
}

TEST_F(UsbControlTest, InterfaceSelectionKeepsThePipeListCurrent) {
    {
        SCOPED_TRACE("a device without alternate 2 on interface 2");
        RigOptions options;
        options.device.layout.captureAlt2 = false;
        StreamRig& r = rig(options);
        ASSERT_EQ(r.open(), STATUS_SUCCESS);
        const ULONG before = r.engine()->pipeCount;
        // The alternate is missing from the device's descriptors, so the call is refused with the
        // pipe list and the device's current alternate unchanged.
        EXPECT_EQ(UsbSelectInterface(r.engine(), 2, 2), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(r.engine()->pipeCount, before);
        EXPECT_EQ(r.device().alternate(2), 0);
        dropRigs();
    }
    {
        SCOPED_TRACE("a failed selection leaves the interface listed without pipes");
        StreamRig& r = rig();
        ASSERT_EQ(r.open(), STATUS_SUCCESS);
        // Selects a working alternate first, so that endpoint 0x03 is known to be listed and its
        // absence after the failure means something.
        ASSERT_EQ(UsbSelectInterface(r.engine(), 3, 2), STATUS_SUCCESS);
        EXPECT_TRUE(ListsEndpoint(r.engine(), 0x03));
        sim::usb::failNextControl(URB_FUNCTION_SELECT_INTERFACE);
        EXPECT_FALSE(NT_SUCCESS(UsbSelectInterface(r.engine(), 3, 1)));
        const USBD_INTERFACE_INFORMATION* info = ListedInterface(r.engine(), 3);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->NumberOfPipes, 0u);
        // The entry records the alternate that was asked for, 1, although the selection failed.
        // The pipe count of zero is what tells a reader that the interface can't be used.
        EXPECT_EQ(info->AlternateSetting, 1);
        EXPECT_FALSE(ListsEndpoint(r.engine(), 0x03));
        dropRigs();
    }
    {
        SCOPED_TRACE("more than 30 pipes in the configuration");
        RigOptions options;
        options.device.layout.vendorEndpoints = 40;
        StreamRig& r = rig(options);
        ASSERT_EQ(r.open(), STATUS_SUCCESS);
        // The list is capped at 30 entries. With 40 vendor endpoints the open still succeeds and
        // the pipes beyond the cap are not listed.
        EXPECT_EQ(r.engine()->pipeCount, 30u);
        dropRigs();
    }
}

// The layer sends the rate and answers whether both endpoints took it; what the engine makes of an
// accepted rate is the settings' (the engine's own fields stay as they are here).
TEST_F(UsbControlTest, SampleRateRequestsGoToPlaybackThenCaptureAndBothMustTakeIt) {
    StreamRig& r = rig();
    ASSERT_EQ(r.open(), STATUS_SUCCESS);
    StreamEngine* e = r.engine();
    r.device().clearRequestFaults();
    const size_t before = RateRequests(r.device()).size();

    // An unsupported rate is refused before anything goes to the device, which the unchanged
    // request count proves.
    EXPECT_EQ(UsbSetSampleRate(e, 88200), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RateRequests(r.device()).size(), before);

    EXPECT_EQ(UsbSetSampleRate(e, 48000), STATUS_SUCCESS);
    auto rates = RateRequests(r.device());
    ASSERT_EQ(rates.size(), before + 2);
    EXPECT_EQ(rates[before].setup.wIndex, 0x03);
    EXPECT_EQ(rates[before + 1].setup.wIndex, 0x82);
    // The high byte of wValue selects the sampling-frequency control. The rate follows as three
    // bytes, lowest first: 48000 is 0x00BB80, sent as 80 BB 00.
    EXPECT_EQ(rates[before + 1].setup.wValue, 0x0100);
    EXPECT_EQ(rates[before + 1].data, (std::vector<std::uint8_t>{0x80, 0xBB, 0x00}));
    EXPECT_EQ(r.device().rate(0x03), 48000u);
    EXPECT_EQ(r.device().rate(0x82), 48000u);
    EXPECT_EQ(e->sampleRate, 44100u);

    // A stall of either endpoint's request fails the request; after a playback stall the capture
    // endpoint is not asked.
    r.device().addRequestFault({0x22, vdev::kAudioSetCur, 0x0100, 0x03, sim::ControlResult::Stall, 1});
    EXPECT_EQ(UsbSetSampleRate(e, 96000), STATUS_DEVICE_DATA_ERROR);
    // The stalled playback request is logged as well, so one request more than the two of the
    // 48000 call means that capture was never asked.
    EXPECT_EQ(RateRequests(r.device()).size(), before + 3);
    EXPECT_EQ(r.device().rate(0x82), 48000u);
    r.device().addRequestFault({0x22, vdev::kAudioSetCur, 0x0100, 0x82, sim::ControlResult::Stall, 1});
    EXPECT_EQ(UsbSetSampleRate(e, 44100), STATUS_DEVICE_DATA_ERROR);
    // Playback had taken 44100 by the time capture stalled, and it is not put back. After such a
    // failure the endpoints can run at different rates, here 44100 and 48000.
    EXPECT_EQ(r.device().rate(0x03), 44100u);
    EXPECT_EQ(r.device().rate(0x82), 48000u);
}

// A failed selection of either streaming interface is answered, and neither stays half-configured.
TEST_F(UsbControlTest, StreamingAlternatesAnswerTheFirstFailureAndFallBackToIdle) {
    for (UCHAR failing : {UCHAR{3}, UCHAR{2}}) {
        SCOPED_TRACE(failing == 3 ? "playback selection fails" : "capture selection fails");
        StreamRig& r = rig();
        ASSERT_EQ(r.open(), STATUS_SUCCESS);
        ComputeStreamGeometry(r.engine());
        // Armed after the open, so that it hits the call under test. It matches any alternate on
        // the failing interface and fires once, which lets a later selection of alternate 0 on
        // that interface get through.
        r.device().addRequestFault(
            {0x01, vdev::kSetInterface, std::nullopt, failing, sim::ControlResult::Stall, 1});
        EXPECT_FALSE(NT_SUCCESS(UsbSelectStreamingAlternates(r.engine())));
        EXPECT_EQ(r.device().alternate(2), 0);
        EXPECT_EQ(r.device().alternate(3), 0);
        EXPECT_FALSE(ListsEndpoint(r.engine(), 0x03));
        EXPECT_FALSE(ListsEndpoint(r.engine(), 0x82));
        dropRigs();
    }
}

TEST_F(UsbControlTest, CurrentRateNeedsAllThreeBytes) {
    StreamRig& r = rig();
    ASSERT_EQ(r.open(), STATUS_SUCCESS);
    // A value no endpoint would answer, so the checks below can tell an output that was written
    // from one left alone.
    ULONG rate = 12345;
    EXPECT_EQ(UsbGetCurrentRate(r.engine(), &rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 44100u);

    rate = 12345;
    r.shim().getCurBytes = 2;
    EXPECT_EQ(UsbGetCurrentRate(r.engine(), &rate), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(rate, 12345u);
    // Full answers again, so that the stall armed next is the one cause of the second failure.
    r.shim().getCurBytes = -1;

    r.device().addRequestFault(
        {0xA1, vdev::kAudioGetCur, std::nullopt, std::nullopt, sim::ControlResult::Stall, 1});
    EXPECT_EQ(UsbGetCurrentRate(r.engine(), &rate), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(rate, 12345u);
}

} // namespace
} // namespace veska::test

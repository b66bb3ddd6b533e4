// The engine's settings (rate, buffer count, buffer size) with their restarts and saves, and the
// configuration requests with the checks of the sender's memory.
#include "tests/usbdriver_requests/request_test.h"

#include "device/usb_codes.h"
#include "platform/sim/process.h"
#include "tests/support/kernel_stack.h"
#include "usbdriver/device_config.h"
#include "usbdriver/device_requests.h"
#include "usbdriver/engine_channels.h"
#include "usbdriver/engine_settings.h"
#include "usbdriver/kernel_link.h"
#include "usbdriver/shared_fields.h"
#include "usbdriver/stream_engine.h"

#include <cstring>
#include <gtest/gtest.h>

namespace veska::test {
namespace {

using SettingsTest = RequestTest;

// Both conditions are needed: the flag says the engine means to stream, StreamsRunning says that
// the streams do run.
bool Streaming(StreamEngine* engine) {
    return LoadAcquire(engine->streaming) != 0 && StreamsRunning(engine);
}

// A missing or wrongly sized value fails the test but is still copied within bounds, with the rest
// left zero, so the caller's own checks can go on.
DeviceConfig Stored(RequestRig& rig) {
    DeviceConfig cfg{};
    const auto bytes = rig.storedConfig();
    EXPECT_EQ(bytes.size(), sizeof cfg);
    std::memcpy(&cfg, bytes.data(), bytes.size() < sizeof cfg ? bytes.size() : sizeof cfg);
    return cfg;
}

TEST_F(SettingsTest, TheCurrentRateLeavesTheStreamsAloneAnotherRestartsThemEvenWhenIdle) {
    // The rate is already 44100, so the call stores the format word 3 and does nothing to the idle
    // streams.
    ASSERT_EQ(SetEngineSampleRate(engine(), 44100, 3), STATUS_SUCCESS);
    EXPECT_EQ(engine()->formatWord, 3u);
    EXPECT_FALSE(Streaming(engine()));
    // No channel is open here, yet a changed rate starts the streams. The new rate then has to
    // show in three places: the engine, the status block and the current configuration.
    ASSERT_EQ(SetEngineSampleRate(engine(), 96000, 0), STATUS_SUCCESS);
    EXPECT_TRUE(Streaming(engine()));
    EXPECT_EQ(engine()->sampleRate, 96000u);
    EXPECT_EQ(rig().status()->sampleRate, 96000u);
    EXPECT_EQ(engine()->config.sampleRate, 96000u);
    EXPECT_EQ(rig().status()->captureBits, 16u);
    // An unsupported rate is turned down as a parameter and the rate in force stays. This differs
    // from a rate the device itself refuses, which gives a device error.
    EXPECT_EQ(SetEngineSampleRate(engine(), 22050, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(engine()->sampleRate, 96000u);
}

class RefusingDeviceTest : public SettingsTest {
protected:
    // SetUp() calls this after construction, so the override is in effect when the rig is built.
    RequestRigOptions rigOptions() const override {
        RequestRigOptions options;
        options.device.acceptedRates = {44100, 96000}; // 48000 stalls
        return options;
    }
};

TEST_F(RefusingDeviceTest, ARateTheDeviceRefusesIsNotStoredAndTheStreamsRunAtTheOldOne) {
    SetChannelActive(engine(), MME, DIRECTION_PLAYBACK, 0, 1);
    // The transfer sizes depend on the rate. They are noted beforehand to show that a failed
    // change leaves those of the old rate in place.
    const ULONG maxInSamples = engine()->maxInSamples;
    const ULONG samplesPerOutUrb = engine()->samplesPerOutUrb;
    EXPECT_EQ(SetEngineSampleRate(engine(), 48000, 0), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(engine()->sampleRate, 44100u);
    EXPECT_EQ(rig().status()->sampleRate, 44100u);
    EXPECT_EQ(engine()->config.sampleRate, 44100u);
    EXPECT_EQ(engine()->maxInSamples, maxInSamples); // the 44.1 kHz geometry
    EXPECT_EQ(engine()->samplesPerOutUrb, samplesPerOutUrb);
    EXPECT_TRUE(Streaming(engine()));
    // The engine's own record is not enough: the simulated device is asked as well, for its output
    // endpoint 0x03 and its input endpoint 0x82.
    EXPECT_EQ(rig().device().rate(0x03), 44100u);
    EXPECT_EQ(rig().device().rate(0x82), 44100u);

    // The ASIO driver's rate request answers success and leaves the widths of the rate in force.
    Client& host = client("host");
    {
        DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_SET_SAMPLE_RATE);
        SetRequestU32(r, REQ_AT_RATE, 48000);
        // The request answers success even though the device refused 48000, so a host cannot learn
        // of the refusal from the status.
        EXPECT_EQ(host.send(r), STATUS_SUCCESS);
    }
    EXPECT_EQ(engine()->sampleRate, 44100u);
    EXPECT_EQ(rig().status()->captureBits, 24u);

    // A configuration that asks for the refused rate is stored with the rate in force.
    Client& panel = client("panel");
    DeviceConfig cfg = engine()->config;
    cfg.sampleRate = 48000;
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_SET_CONFIG);
    SetRequestU64(r, REQ_AT_CONFIG_ADDRESS, U64(&cfg));
    ASSERT_EQ(panel.send(r), STATUS_SUCCESS);
    // The driver writes the record back into the sender's memory, so the local copy changes from
    // 48000 to 44100. That is how the panel sees what was really taken.
    EXPECT_EQ(cfg.sampleRate, 44100u);
    EXPECT_EQ(Stored(rig()).sampleRate, 44100u);
}

// A rate that only one endpoint takes fails the change: the engine stays at the rate in force and
// both endpoints go back to it (else the device plays and captures at two rates).
TEST_F(SettingsTest, ARateEitherEndpointRefusesLeavesBothAtTheRateInForce) {
    SetChannelActive(engine(), MME, DIRECTION_PLAYBACK, 0, 1);
    // Each endpoint refuses in turn. Whichever is set first, one of the two rounds has an endpoint
    // that has already taken 48000 and must be brought back to 44100.
    for (std::uint16_t endpoint : {std::uint16_t{0x03}, std::uint16_t{0x82}}) {
        SCOPED_TRACE(endpoint);
        vdev::RequestFault refuse;
        refuse.bmRequestType = 0x22; // class request to an endpoint
        refuse.bRequest = vdev::kAudioSetCur;
        refuse.wIndex = endpoint;
        // A single refusal: the request for 48000 fails, and the following one that restores 44100
        // on the same endpoint gets through. A lasting fault would block the way back as well.
        refuse.count = 1;
        rig().device().addRequestFault(refuse);
        EXPECT_EQ(SetEngineSampleRate(engine(), 48000, 0), STATUS_DEVICE_DATA_ERROR);
        EXPECT_EQ(engine()->sampleRate, 44100u);
        EXPECT_EQ(engine()->config.sampleRate, 44100u);
        EXPECT_EQ(rig().status()->sampleRate, 44100u);
        EXPECT_EQ(rig().device().rate(0x03), 44100u);
        EXPECT_EQ(rig().device().rate(0x82), 44100u);
        EXPECT_TRUE(Streaming(engine()));
        // Removes whatever is left of the fault, so that the next round tests its own endpoint
        // alone.
        rig().device().clearRequestFaults();
    }
}

TEST_F(SettingsTest, TheAsioRateRequestTakesTheLinkRoad) {
    Client& host = client("host");
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_SET_SAMPLE_RATE);
    SetRequestU32(r, REQ_AT_RATE, 96000);
    // A marker value that the request has to clear. Without it, the zero checked below could
    // simply be the value from before.
    engine()->linkFormat = 9;
    ASSERT_EQ(host.send(r), STATUS_SUCCESS);
    EXPECT_EQ(engine()->linkFormat, 0u);
    EXPECT_EQ(engine()->formatWord, 0u);
    EXPECT_EQ(engine()->sampleRate, 96000u);
    EXPECT_EQ(rig().status()->captureBits, 16u);
    EXPECT_EQ(rig().status()->playbackBits, 24u);
    // The same block is sent again with a rate that is not supported. The answer is still success,
    // and the engine and the sample width stay as the 96000 request left them.
    SetRequestU32(r, REQ_AT_RATE, 12345);
    EXPECT_EQ(host.send(r), STATUS_SUCCESS); // refused, ignored
    EXPECT_EQ(engine()->sampleRate, 96000u);
    EXPECT_EQ(rig().status()->captureBits, 16u);
}

TEST_F(SettingsTest, BufferCountOnAnIdleEngineIsOnlyStoredWithAChannelOpenItRestarts) {
    // 1 and 11 are both refused, while the counts 6 and 2 used below are accepted. The count in
    // force at the start is 4.
    EXPECT_EQ(SetEngineBufferCount(engine(), 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SetEngineBufferCount(engine(), 11), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(SetEngineBufferCount(engine(), 6), STATUS_SUCCESS);
    EXPECT_EQ(engine()->bufferCount, 6u);
    EXPECT_EQ(rig().status()->bufferCount, 6u);
    EXPECT_FALSE(Streaming(engine()));
    SetChannelActive(engine(), MME, DIRECTION_PLAYBACK, 0, 1);
    // One output transfer is queued for each buffer, so the depth shows the stored count taking
    // effect once the channel opens: 6 here, then 2 after the restart.
    EXPECT_EQ(OutTransfersQueued(), 6u);
    ASSERT_EQ(SetEngineBufferCount(engine(), 2), STATUS_SUCCESS);
    EXPECT_TRUE(Streaming(engine()));
    EXPECT_EQ(OutTransfersQueued(), 2u);
    EXPECT_EQ(engine()->packetsPerOutUrb, 3u);
}

// Unlike the buffer count, a new size starts the streams even with no channel open, and it is
// saved at once. The refused 2048 must leave no stored record behind.
TEST_F(SettingsTest, BufferSizeRestartsTheStreamsAndSaves) {
    EXPECT_EQ(SetEngineBufferSize(engine(), 2048), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(rig().storedConfig().empty());
    ASSERT_EQ(SetEngineBufferSize(engine(), 48), STATUS_SUCCESS);
    EXPECT_TRUE(Streaming(engine()));
    EXPECT_EQ(rig().status()->bufferSize, 48u);
    EXPECT_EQ(engine()->config.bufferSize, 48u);
    EXPECT_EQ(Stored(rig()).bufferSize, 48u);
}

TEST_F(SettingsTest, ReapplyRateAsksTheDeviceAndStartsTheStreams) {
    Client& panel = client("panel");
    // The device now reports 96000 while the engine still holds 44100. The request has to adopt
    // the device's answer, not send the engine's own rate again.
    rig().device().setGetCurAnswer(96000);
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_REAPPLY_RATE);
    ASSERT_EQ(panel.send(r), STATUS_SUCCESS);
    EXPECT_TRUE(Streaming(engine()));
    EXPECT_EQ(engine()->sampleRate, 96000u);
    rig().device().setGetCurAnswer(std::nullopt);
}

TEST_F(SettingsTest, TheStatusBlockIsShownNotReadBack) {
    // A client writing its view does not change what the engine computes with.
    rig().status()->bufferSize = 100000;
    // Both values are nonsense on purpose. The answers below must still be 256 and 44100, taken
    // from the engine's own fields.
    rig().status()->sampleRate = 8000;
    Client& panel = client("panel");
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_GET_BUFFER_SIZE);
    ASSERT_EQ(panel.send(r), STATUS_SUCCESS);
    EXPECT_EQ(RequestU32(r, REQ_AT_PERIOD_SIZE), 256u);
    EXPECT_EQ(GetCurrentSampleRate(engine(), 0), 44100u);
}

// ---- configuration requests ---------------------------------------------------------------------

TEST_F(SettingsTest, GetConfigShowsZeroVersionBytesAndSetConfigWritesTheCopyBack) {
    Client& panel = client("panel");
    DeviceConfig cfg;
    // The fill makes each byte the driver leaves alone visible: zero version bytes can only come
    // from the answer, not from a record that was already clear.
    std::memset(&cfg, 0xEE, sizeof cfg);
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_GET_CONFIG);
    SetRequestU64(r, REQ_AT_CONFIG_ADDRESS, U64(&cfg));
    ASSERT_EQ(panel.send(r), STATUS_SUCCESS);
    EXPECT_EQ(cfg.sampleRate, 44100u);
    EXPECT_EQ(cfg.bufferSize, 256u);
    EXPECT_EQ(cfg.bufferCount, 4u);
    // The OR of the three bytes is zero only when each of them is zero.
    EXPECT_EQ(cfg.versionBytes[0] | cfg.versionBytes[1] | cfg.versionBytes[2], 0);

    cfg.bufferCount = 12; // refused: comes back as the count in force
    cfg.bufferSize = 512; // stored, not applied
    cfg.mixAllFlag = 1;
    cfg.routing[0].route = 1;
    cfg.routing[0].targetKind = ASIO;
    // The block is built afresh because the previous send used it for its answer too.
    r = Request(REQ_GROUP_SETTINGS, REQ_SET_CONFIG_AND_SAVE);
    SetRequestU64(r, REQ_AT_CONFIG_ADDRESS, U64(&cfg));
    ASSERT_EQ(panel.send(r), STATUS_SUCCESS);
    EXPECT_EQ(cfg.bufferCount, 4u);
    // Three copies are told apart here. The running engine keeps 256, the current configuration
    // takes 512 but drops the routing and the flag, and the stored record holds 512 with both of
    // them as sent.
    EXPECT_EQ(engine()->bufferSize, 256u);
    EXPECT_EQ(engine()->config.bufferSize, 512u);
    EXPECT_EQ(engine()->config.mixAllFlag, 0u);
    EXPECT_EQ(engine()->config.routing[0].route, 0);
    // The save after the apply holds the record as read, with the routing and flag that were sent
    // (they act from the next start).
    EXPECT_EQ(Stored(rig()).bufferSize, 512u);
    EXPECT_EQ(Stored(rig()).routing[0].route, 1);
    EXPECT_EQ(Stored(rig()).mixAllFlag, 1u);
}

TEST_F(SettingsTest, ApplyingRoutingTargetsOutsideTheTableIndexesNothingOutside) {
    Client& panel = client("panel");
    DeviceConfig cfg = engine()->config;
    // The pairs are target kind and channel: too large, negative, the largest 32-bit value, and a
    // small kind with the lowest 32-bit channel. That last one is written as a subtraction because
    // 2147483648 does not fit a 32-bit int before the minus sign applies.
    const LONG bad[][2] = {{7, 5}, {-1, 0}, {0x7FFFFFFF, 1}, {1, -2147483647 - 1}};
    for (const auto& target : bad) {
        for (ULONG input = 0; input < 2; ++input) {
            RoutingEntry& entry = cfg.routing[RoutingIndex(INPUT, input)];
            entry.route = 1;
            entry.targetKind = target[0];
            entry.targetChannel = target[1];
        }
        // The driver writes its answer into the record it is given, so a copy is sent and cfg
        // keeps the routing for the next round.
        DeviceConfig sent = cfg;
        DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_SET_CONFIG);
        SetRequestU64(r, REQ_AT_CONFIG_ADDRESS, U64(&sent));
        ASSERT_EQ(panel.send(r), STATUS_SUCCESS);
        // The registry holds the routing as sent; the current record none.
        EXPECT_EQ(Stored(rig()).routing[RoutingIndex(INPUT, 1)].targetKind, target[0]);
        for (const RoutingEntry& entry : engine()->config.routing)
            EXPECT_EQ(entry.route, 0);
    }
}

// Ranges a sender may not hand in: the driver answers the access status and writes nothing. The
// sender's own memory is two pages of its process; the second one it cannot access.
class UserMemoryTest : public SettingsTest {
protected:
    // Returns the first page, which is usable, followed directly by one without access. A record
    // that starts near the end of the first page therefore runs into the second.
    std::uint8_t* pages(Client& sender) {
        auto* p = static_cast<std::uint8_t*>(sim::process::allocate(sender.process(), 2 * 4096));
        EXPECT_NE(p, nullptr);
        EXPECT_TRUE(sim::process::protect(sender.process(), p + 4096, 4096, sim::process::Access::NoAccess));
        return p;
    }
};

TEST_F(UserMemoryTest, ConfigRequestsRefuseWhatIsNotTheSendersMemory) {
    Client& panel = client("panel");
    std::uint8_t* pages_ = pages(panel);
    KernelStack kernelThread;
    struct Range {
        const char* what;
        std::uint64_t address;
    };
    // The last two rows begin at addresses that look harmless and fail by length. One starts 100
    // bytes before the end of the usable page, the other 100 below the largest 64-bit value, so
    // adding the record size passes zero. A check of the start address alone would let the first
    // of them through.
    const Range ranges[] = {
        {"null", 0},
        {"kernel (the device record)", U64(rig().core())},
        {"kernel (the status block)", U64(rig().status())},
        {"kernel (the driver's static data)", U64(LINK_RENDER_PINS)},
        {"kernel (a kernel thread's stack)", U64(kernelThread.local())},
        {"inaccessible", U64(pages_ + 4096)},
        {"ends past its pages", U64(pages_ + 4096 - 100)},
        {"wraps", ~std::uint64_t{0} - 100},
    };
    const DeviceConfig before = engine()->config;
    for (std::uint32_t command : {REQ_GET_CONFIG, REQ_SET_CONFIG, REQ_SET_CONFIG_AND_SAVE}) {
        for (const Range& range : ranges) {
            SCOPED_TRACE(testing::Message() << "3/" << command << " " << range.what);
            // Filled again for each range, so that a write made in one round cannot hide in the
            // next.
            std::memset(pages_, 0xCD, 4096);
            const DeviceConfig kernelBefore = *reinterpret_cast<DeviceConfig*>(rig().status());
            DeviceRequest r = Request(REQ_GROUP_SETTINGS, command);
            SetRequestU64(r, REQ_AT_CONFIG_ADDRESS, range.address);
            EXPECT_EQ(panel.send(r), STATUS_ACCESS_VIOLATION);
            // These are the last byte of the usable page and the first byte of the range that ends
            // past it. Both must be untouched, which rules out a partial copy before the refusal.
            EXPECT_EQ(pages_[4095], 0xCD);
            EXPECT_EQ(pages_[4096 - 100], 0xCD);
            EXPECT_EQ(std::memcmp(&kernelBefore, rig().status(), sizeof(DeviceStatusBlock)), 0);
            EXPECT_EQ(LINK_RENDER_PINS[0], 0u);
        }
    }
    // Holds for the two setting commands as well: no refused range may change the current
    // configuration or cause a save.
    EXPECT_EQ(std::memcmp(&before, &engine()->config, sizeof before), 0);
    EXPECT_TRUE(rig().storedConfig().empty());
}

// A record the sender can read but not be answered in (a read-only page) is refused before any work:
// the state in force and the stored record stay as they were.
TEST_F(UserMemoryTest, ARecordThatCannotBeWrittenBackIsNotApplied) {
    Client& panel = client("panel");
    std::uint8_t* pages_ = pages(panel);
    for (std::uint32_t command : {REQ_SET_CONFIG, REQ_SET_CONFIG_AND_SAVE}) {
        SCOPED_TRACE(command);
        // The previous round left the page read-only, and the test's own copy into it needs write
        // access again.
        ASSERT_TRUE(sim::process::protect(panel.process(), pages_, 4096, sim::process::Access::ReadWrite));
        DeviceConfig wanted = engine()->config;
        // Both values differ from those in force, 4 and 44100, so an apply that ran before the
        // write-back check would show in the engine.
        wanted.bufferCount = 6;
        wanted.sampleRate = 48000;
        std::memcpy(pages_, &wanted, sizeof wanted);
        ASSERT_TRUE(sim::process::protect(panel.process(), pages_, 4096, sim::process::Access::ReadOnly));
        DeviceRequest r = Request(REQ_GROUP_SETTINGS, command);
        SetRequestU64(r, REQ_AT_CONFIG_ADDRESS, U64(pages_));
        EXPECT_EQ(panel.send(r), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(engine()->bufferCount, 4u);
        EXPECT_EQ(engine()->sampleRate, 44100u);
        EXPECT_TRUE(rig().storedConfig().empty());
    }
}

} // namespace
} // namespace veska::test

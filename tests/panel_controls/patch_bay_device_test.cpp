// The advanced patchbay window over the device's own routing table: the cables the user plugs reach
// usbdriver with the configuration, and at the device's next start its loop-back follows them.
#include "tests/panel_controls/controls_fixture.h"

#include "common/wdm_ring_buffer.h"
#include "panel/controls/routing_windows.h"
#include "platform/sim/clock.h"
#include "platform/sim/desktop_shell.h"
#include "tests/usbdriver_stream/stream_rig.h"
#include "usbdriver/device_config.h"
#include "usbdriver/engine_settings.h"
#include "usbdriver/iso_cycle.h"

#include <cstring>
#include <memory>

namespace controlstest {
namespace {

constexpr LONG kLeft = 0x10000000, kRight = 0x20000000; // what MME plays on its two channels
constexpr LONG kRingSamples = 8192;

class PatchBayDeviceTest : public ControlsTest {
protected:
    void TearDown() override {
        rig_.reset();
        ControlsTest::TearDown();
    }

    // Streams MME for 300 ms at the device's current start: both playback channels from a render ring
    // (kLeft, kRight), both capture channels into a capture ring; answers the last captured frame.
    std::pair<LONG, LONG> captureWhilePlaying() {
        StreamEngine* e = rig_->engine();
        std::vector<LONG> renderStorage(kRingSamples), captureStorage(kRingSamples), captureBuffer(2 * 1024);
        WdmAudioRingBuffer render{}, capture{};
        InitRingBuffer(&render, sizeof(LONG), kRingSamples, renderStorage.data(), 2, 4);
        InitRingBuffer(&capture, sizeof(LONG), kRingSamples, captureStorage.data(), 2, 4);
        e->clientRings[MME][0][0] = e->clientRings[MME][0][1] = &render;
        e->channelMask[MME][0] = 3;
        e->clientRings[MME][1][0] = &capture;
        for (ULONG ch = 0; ch < 2; ++ch)
            e->clientBuffers[MME][1][ch][0] = {captureBuffer.data() + ch, 2, 1024};
        e->channelMask[MME][1] = 3;
        std::vector<LONG> frames(2 * 256);
        for (std::size_t i = 0; i < frames.size(); i += 2) {
            frames[i] = kLeft;
            frames[i + 1] = kRight;
        }
        const auto topUp = [&] {
            while (GetRingFillCount(&render) < 1024)
                WriteRingBuffer(&render, frames.data(), static_cast<LONG>(frames.size()));
        };
        std::pair<LONG, LONG> last{0, 0};
        topUp();
        EXPECT_EQ(rig_->start(), STATUS_SUCCESS);
        for (int ms = 0; ms < 300; ++ms) {
            sim::clock::advance(1);
            topUp();
            LONG frame[2];
            while (ReadRingBuffer(&capture, frame, 2) == 2)
                last = {frame[0], frame[1]};
        }
        EXPECT_EQ(StopStreaming(e), STATUS_SUCCESS);
        for (ULONG ch = 0; ch < 2; ++ch) {
            e->clientRings[MME][ch][0] = e->clientRings[MME][ch][1] = nullptr;
            e->clientBuffers[MME][1][ch][0] = {};
            e->channelMask[MME][ch] = 0;
        }
        return last;
    }
    // Sends the owner's record to usbdriver, which stores it (the routing acts from the next load), and
    // starts the device again on what was stored; the engine's close keeps the routing sent.
    void applyAndRestart(DeviceConfig& config) {
        ApplyDeviceConfig(rig_->engine(), &config);
        rig_->close();
        const std::vector<std::uint8_t> stored = rig_->storedConfig();
        ASSERT_EQ(stored.size(), sizeof(DeviceConfig));
        EXPECT_EQ(
            std::memcmp(veska::test::ConfigFromBytes(stored).routing, config.routing, sizeof config.routing),
            0)
            << "usbdriver stores the routing the window made";
        rig_->renewEngine();
        ASSERT_EQ(rig_->open(), STATUS_SUCCESS);
    }

    std::unique_ptr<veska::test::StreamRig> rig_;
};

TEST_F(PatchBayDeviceTest, TheDevicesLoopBackFollowsTheCables) {
    rig_ = std::make_unique<veska::test::StreamRig>();
    ASSERT_EQ(rig_->open(), STATUS_SUCCESS);
    rig_->device().setLoopback(0); // the device's analog input hears its output
    EXPECT_EQ(captureWhilePlaying(), (std::pair{kLeft, kRight})) << "no cable: each input hears its own";

    // The owner takes the device's configuration and hands its routing table to the window.
    DeviceConfig config = *GetDeviceConfig(rig_->engine());
    HWND w = createPatchBayAdvance(art(), host(), 7, 300, 200, 2, 2, u"PLOOM_ADVANCED", u"PL_JACK_LIT",
                                   u"PL_JACK", config.routing);
    ASSERT_NE(w, nullptr);
    ShowWindow(w, SW_SHOW);
    pump();
    // The user starts from a clean table (no cable, no physical input mixed into a loop-back), then
    // plugs a cable from MME playback 0 to MME capture 1; the window tells its owner, which sends the
    // record.
    sim::desktop::answerNextMessageBox(IDOK);
    ASSERT_TRUE(sim::desktop::chooseMenuItem(w, kPloomReset));
    pump();
    takeNotes();
    ASSERT_TRUE(sim::desktop::drag(w, {101, 59}, {140, 82}, 4));
    ASSERT_EQ(takeNotes().size(), 1u);
    EXPECT_EQ(config.routing[RoutingIndex(MME, 0)].route, 1);
    EXPECT_EQ(config.routing[RoutingIndex(MME, 1)].takeLoopback, 1);
    applyAndRestart(config);
    EXPECT_EQ(captureWhilePlaying(), (std::pair{kLeft, kLeft})) << "capture 1 takes what MME plays on 0";

    // At the next start the device's record holds the cable; the window, over the owner's copy of it,
    // pulls it out again: released on its source jack after a press beside the jacks.
    config = *GetDeviceConfig(rig_->engine());
    EXPECT_EQ(config.routing[RoutingIndex(MME, 0)].route, 1);
    ASSERT_TRUE(sim::desktop::press(w, 250, 120));
    ASSERT_TRUE(sim::desktop::release(w, 101, 59));
    EXPECT_EQ(config.routing[RoutingIndex(MME, 0)].route, 0);
    EXPECT_EQ(config.routing[RoutingIndex(MME, 1)].takeLoopback, 0);
    applyAndRestart(config);
    EXPECT_EQ(captureWhilePlaying(), (std::pair{kLeft, kRight}));
    DestroyWindow(w);
    pump();
}

} // namespace
} // namespace controlstest

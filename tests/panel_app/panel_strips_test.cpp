// The channel strips as a user works them: faders dragged and mutes clicked reach the device's
// registers and the stored settings; the meters follow the driver's status block and fall back slowly;
// a sample rate the driver reports is taken over and sent back.
#include "tests/panel_app/panel_fixture.h"

#include "common/hid_report.h"
#include "platform/sim/desktop.h"
#include "platform/sim/desktop_pixels.h"

namespace paneltest {
namespace {

using Writes = std::vector<RegisterWrite>;

constexpr int kFaderX = 14; // the fader's middle: both thumbs move

class PanelStripsTest : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        plug();
        startPanel();
        post(WM_PANEL_SHOW, 0, 0x203); // shown and in front: the faders follow the mouse
        takeRegisterWrites();
    }

    std::pair<LONG, LONG> faderPositions(int strip) {
        const auto packed = static_cast<ULONG>(SendMessageW(control(0x200 + strip), SBM_GETPOS, 0, 0));
        return {static_cast<SHORT>(packed & 0xFFFF), static_cast<SHORT>(packed >> 16)};
    }
    bool dragFader(int strip, int toY) {
        HWND fader = control(0x200 + strip);
        return act([&] { return sim::desktop::drag(fader, POINT{kFaderX, 8}, POINT{kFaderX, toY}); });
    }
    bool clickMute(int strip) {
        HWND mute = control(0x100 + strip);
        return act([&] { return sim::desktop::click(mute, 5, 5); });
    }
    // The meter's lit rows: those that show the lit bar's colour of their row.
    static int litRows(HWND meter) {
        const std::optional<sim::gdi::Image> image = sim::desktop::clientImage(meter);
        int lit = 0;
        for (int r = 0; image.has_value() && r < image->height; ++r)
            lit += image->color(4, r) == RGB(255 - r, 80 + r, 30) ? 1 : 0;
        return lit;
    }
    // The four meters in the order capture left, capture right, playback left, playback right.
    std::vector<int> meterRows() {
        return {litRows(control(0xE01, 0)), litRows(control(0xE01, 1)), litRows(control(0xE00, 0)),
                litRows(control(0xE00, 1))};
    }
};

TEST_F(PanelStripsTest, ADraggedFaderReachesTheDeviceAndIsStored) {
    ASSERT_TRUE(dragFader(0, 82));
    const auto [left, right] = faderPositions(0);
    EXPECT_LT(left, 128);
    EXPECT_EQ(left, right);
    // Whatever the drag applied on its way, the release applied the final place.
    const Writes writes = takeRegisterWrites();
    ASSERT_GE(writes.size(), 3u);
    const Writes last(writes.end() - 3, writes.end());
    EXPECT_EQ(last, (Writes{{HID_REG_STRIP0_LEFT, std::uint8_t(left + 127)},
                            {HID_REG_STRIP0_RIGHT, std::uint8_t(right + 127)},
                            {HID_REG_SYNC_DONE, 1}}));
    EXPECT_EQ(device().hidRegister(HID_REG_STRIP0_LEFT), left + 127);
    const std::optional<PanelSettings> stored = storedSettings();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->strips[0].left, left);
    EXPECT_EQ(stored->strips[0].right, right);
}

TEST_F(PanelStripsTest, MutingStripZeroSilencesBothLevelsAndUnmutingRestoresThem) {
    ASSERT_TRUE(clickMute(0));
    EXPECT_EQ(takeRegisterWrites(),
              (Writes{{HID_REG_STRIP0_LEFT, 0}, {HID_REG_STRIP0_RIGHT, 0}, {HID_REG_SYNC_DONE, 1}}));
    EXPECT_EQ(SendMessageW(control(0x100), BM_GETCHECK, 0, 0), 1);
    screenshot("main_window_strip0_muted");
    ASSERT_TRUE(clickMute(0));
    EXPECT_EQ(takeRegisterWrites(),
              (Writes{{HID_REG_STRIP0_LEFT, 255}, {HID_REG_STRIP0_RIGHT, 255}, {HID_REG_SYNC_DONE, 1}}));
    EXPECT_EQ(storedSettings()->strips[0].mute, 0u);
}

// A level moved while strip 1 is muted is heard once it is unmuted: the device must not keep playing at
// the old level while the fader and the stored settings show the new one.
TEST_F(PanelStripsTest, StripOnesLevelMovedWhileMutedReachesTheDeviceOnUnmute) {
    ASSERT_TRUE(clickMute(1));
    EXPECT_EQ(takeRegisterWrites(), (Writes{{HID_REG_STRIP1_MUTE, 0xC0}, {HID_REG_SYNC_DONE, 1}}));
    ASSERT_TRUE(dragFader(1, 100));
    const auto [left, right] = faderPositions(1);
    ASSERT_NE(left, 80);
    for (const RegisterWrite& w : takeRegisterWrites())
        EXPECT_TRUE(w.first == HID_REG_STRIP1_MUTE || w.first == HID_REG_SYNC_DONE) << int(w.first);
    ASSERT_TRUE(clickMute(1));
    EXPECT_EQ(takeRegisterWrites(), (Writes{{HID_REG_STRIP1_MUTE, 0x01},
                                            {HID_REG_STRIP1_LEFT, std::uint8_t(left + 127)},
                                            {HID_REG_STRIP1_RIGHT, std::uint8_t(right + 127)},
                                            {HID_REG_SYNC_DONE, 1}}));
}

// The playback peaks stay as written while nothing plays (the driver measures the capture peaks anew
// every input period), so they show the meters' arithmetic and fall-back.
TEST_F(PanelStripsTest, MetersFollowTheStatusBlockAndFallBackTwoPerTick) {
    DeviceStatusBlock* block = status();
    ASSERT_NE(block, nullptr);
    block->peak[PEAK_PLAYBACK_LEFT] = 127;
    block->peak[PEAK_PLAYBACK_RIGHT] = 64;
    advance(33);
    EXPECT_EQ(meterRows(), (std::vector<int>{0, 0, 145, 74}));
    EXPECT_EQ(block->panelTick, 1u);
    screenshot("main_window_meters");

    block->peak[PEAK_PLAYBACK_LEFT] = 0;
    block->peak[PEAK_PLAYBACK_RIGHT] = 1;
    advance(33);
    // 125 x 145 / 127 rounded up; 62 likewise.
    EXPECT_EQ(meterRows(), (std::vector<int>{0, 0, 143, 71}));
    block->peak[PEAK_PLAYBACK_RIGHT] = 0;
    advance(33 * 61);
    EXPECT_EQ(meterRows(), (std::vector<int>{0, 0, 4, 0})); // 125 - 2 x 61 = 3; 62 falls to 0
    advance(33);
    EXPECT_EQ(meterRows(), (std::vector<int>{0, 0, 2, 0})); // 3 - 2 = 1
    advance(33);
    EXPECT_EQ(meterRows(), (std::vector<int>{0, 0, 0, 0}));
}

// The capture meters show what reaches the device's input (the driver measures it every input period
// while the device streams), and fall back once the input goes quiet.
TEST_F(PanelStripsTest, CaptureMetersFollowTheDevicesInput) {
    device().setSineSource(997.0, 0.5); // peaks of 63 or 64 of 127
    advance(66);
    const std::vector<int> rows = meterRows();
    for (int side = 0; side < 2; ++side) {
        EXPECT_GE(rows[side], 72) << side; // ceil(63 x 145 / 127)
        EXPECT_LE(rows[side], 74) << side;
    }
    EXPECT_EQ(rows[2], 0);
    EXPECT_EQ(rows[3], 0);
    screenshot("main_window_capture_meters");

    device().setSilentSource();
    advance(33 * 3);
    const std::vector<int> falling = meterRows();
    EXPECT_LT(falling[0], rows[0]);
    EXPECT_GT(falling[0], 0); // two steps a tick, not dark at once
    advance(33 * 40);
    EXPECT_EQ(meterRows(), (std::vector<int>{0, 0, 0, 0}));
}

TEST_F(PanelStripsTest, ARateTheDriverReportsIsTakenOverAndSentBack) {
    status()->sampleRate = 48000;
    advance(33);
    EXPECT_EQ(driverConfig().sampleRate, 48000u);
    EXPECT_EQ(takeRegisterWrites(), (Writes{{HID_REG_SYNC_DONE, 1}}));
    // A value the driver cannot have meant (a view read as zeros) is not taken.
    status()->sampleRate = 0;
    status()->bufferCount = 0;
    advance(66);
    EXPECT_TRUE(takeRegisterWrites().empty());
    EXPECT_EQ(driverConfig().sampleRate, 48000u);
}

} // namespace
} // namespace paneltest

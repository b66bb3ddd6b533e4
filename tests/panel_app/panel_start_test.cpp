// Starting the panel as a user does: without the device, with it, with stored and with damaged
// settings, with "/default", a second time while it runs; the window's title, its place and what it
// sends to the driver and the device.
#include "tests/panel_app/panel_fixture.h"

#include "common/hid_report.h"
#include "platform/sim/desktop.h"
#include "platform/sim/desktop_pixels.h"
#include "platform/sim/program.h"
#include "platform/sim/registry.h"

#include <cstring>

namespace paneltest {
namespace {

using Writes = std::vector<RegisterWrite>;

// What a start writes with both strips unmuted at their positions: the full settings load, then the
// re-probe that follows the connect finds the HID interface again and writes HID_REG_INIT once more.
Writes FullLoad(std::int32_t strip0Left, std::int32_t strip0Right, std::int32_t strip1Left,
                std::int32_t strip1Right) {
    auto level = [](std::int32_t p) { return static_cast<std::uint8_t>(p + 127); };
    return {{HID_REG_STRIP0_LEFT, level(strip0Left)},
            {HID_REG_STRIP0_RIGHT, level(strip0Right)},
            {HID_REG_STRIP1_MUTE, 0x01},
            {HID_REG_STRIP1_LEFT, level(strip1Left)},
            {HID_REG_STRIP1_RIGHT, level(strip1Right)},
            {HID_REG_SYNC_DONE, 1},
            {HID_REG_INIT, 0},
            {HID_REG_INIT, 0}};
}

std::vector<std::uint8_t> Bytes(const PanelSettings& s, std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 0);
    std::memcpy(bytes.data(), &s, std::min(size, sizeof s));
    return bytes;
}

using PanelStartTest = PanelTest;

TEST_F(PanelStartTest, WithoutTheDeviceTheWindowIsDisabledAndTheStripsHidden) {
    startPanel();
    HWND main = mainWindow();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(text(main), "ORVANTIS VESKA-2 v1.0 Disable");
    EXPECT_FALSE(shown(main)); // resident, hidden
    post(WM_PANEL_SHOW, 0, 0x203);
    EXPECT_TRUE(shown(main));
    for (std::int64_t id : {0x200, 0x201, 0x100, 0x101, 0xE00, 0xE01})
        EXPECT_FALSE(shown(control(id))) << std::hex << id;
    EXPECT_FALSE(sim::registry::keyExists(kPanelKey)); // nothing stored without the device
}

TEST_F(PanelStartTest, WithTheDeviceTheFactorySettingsReachDriverAndRegisters) {
    plug();
    startPanel();
    HWND main = mainWindow();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(text(main), "ORVANTIS VESKA-2 v1.0");
    EXPECT_EQ(takeRegisterWrites(), FullLoad(128, 128, 80, 80));
    const DeviceConfig config = driverConfig();
    EXPECT_EQ(config.sampleRate, 44100u);
    EXPECT_EQ(config.bufferSize, 256u);
    EXPECT_EQ(config.bufferCount, 4u);
    EXPECT_EQ(storedInt("Revision"), 0);
    EXPECT_NE(Ext()->deviceCore->panelMdl, nullptr); // the panel holds its status view

    post(WM_PANEL_SHOW, 0, 0x203);
    for (std::int64_t id : {0x200, 0x201, 0x100, 0x101})
        EXPECT_TRUE(shown(control(id))) << std::hex << id;
    // Centred on the 1920 x 1080 screen by the background's 228 x 290.
    const std::optional<sim::desktop::Window> w = sim::desktop::window(main);
    EXPECT_EQ(w->windowRect.left, 846);
    EXPECT_EQ(w->windowRect.top, 395);
    screenshot("main_window_factory");
}

TEST_F(PanelStartTest, StoredSettingsAreValidatedBeforeTheyAreSent) {
    PanelSettings stored = factorySettings();
    stored.deviceConfig.sampleRate = 22050;
    stored.deviceConfig.bufferSize = 300;
    stored.deviceConfig.bufferCount = 9;
    stored.strips[0] = StripSettings{0, 100, 120};
    stored.strips[1] = StripSettings{0, 104, 60};
    storeSettings(stored);
    plug();
    startPanel();
    EXPECT_EQ(takeRegisterWrites(), FullLoad(100, 120, 104, 60));
    const DeviceConfig config = driverConfig();
    EXPECT_EQ(config.sampleRate, 44100u);
    EXPECT_EQ(config.bufferSize, 256u);
    EXPECT_EQ(config.bufferCount, 4u);
}

// A damaged record: positions past the faders' travel would wrap in the 8-bit registers (200 + 127 is
// 71, near silence); a wrong-sized or wrong-typed value must not be taken at all, not even in part.
TEST_F(PanelStartTest, DamagedStoredSettingsNeverReachTheDevice) {
    PanelSettings outOfRange = factorySettings();
    outOfRange.strips[0] = StripSettings{5, 200, -40};
    outOfRange.strips[1] = StripSettings{0, 300, 104};
    outOfRange.mouseWheelStep = 1000;
    PanelSettings other = factorySettings();
    other.strips[0] = StripSettings{0, 10, 20};
    other.strips[1] = StripSettings{0, 30, 40};
    const struct {
        const char* what;
        std::uint32_t type;
        std::vector<std::uint8_t> bytes;
        Writes expected;
    } cases[] = {
        {"positions and mute out of range",
         REG_BINARY,
         Bytes(outOfRange, 312),
         {{HID_REG_STRIP0_LEFT, 0},
          {HID_REG_STRIP0_RIGHT, 0},
          {HID_REG_STRIP1_MUTE, 1},
          {HID_REG_STRIP1_LEFT, 231},
          {HID_REG_STRIP1_RIGHT, 231},
          {HID_REG_SYNC_DONE, 1},
          {HID_REG_INIT, 0},
          {HID_REG_INIT, 0}}},
        {"311 bytes", REG_BINARY, Bytes(other, 311), FullLoad(128, 128, 80, 80)},
        {"313 bytes", REG_BINARY, Bytes(other, 313), FullLoad(128, 128, 80, 80)},
        {"a DWORD-typed record", REG_DWORD, Bytes(other, 312), FullLoad(128, 128, 80, 80)},
    };
    plug();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        storeValue("Mixer", c.type, c.bytes);
        PEPROCESS p = startPanel();
        EXPECT_EQ(takeRegisterWrites(), c.expected);
        closePanel(p);
        takeRegisterWrites();
    }
}

// The damaged record's faders and mutes stand where the record that validation makes of it puts them,
// and what the panel stores again is that record.
TEST_F(PanelStartTest, ADamagedRecordIsShownAndStoredAsItsValidatedForm) {
    PanelSettings damaged = factorySettings();
    damaged.strips[0] = StripSettings{5, 200, -40};
    damaged.strips[1] = StripSettings{0, 300, 104};
    damaged.mouseWheelStep = 1000;
    PanelSettings validated = damaged;
    validated.strips[0] = StripSettings{1, 128, 0};
    validated.strips[1] = StripSettings{0, 104, 104};
    validated.mouseWheelStep = 1;
    plug();
    std::optional<sim::gdi::Image> pictures[2];
    for (int i = 0; i < 2; ++i) {
        storeSettings(i == 0 ? damaged : validated);
        PEPROCESS p = startPanel();
        post(WM_PANEL_SHOW, 0, 0x203, p);
        pictures[i] = sim::desktop::windowImage(mainWindow(p));
        screenshot(i == 0 ? "main_window_damaged_record" : "main_window_validated_record", p);
        post(WM_COMMAND, 0x101, 0, p); // strip 1's mute, which stores the settings
        const std::optional<PanelSettings> stored = storedSettings();
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->mouseWheelStep, 1u);
        EXPECT_EQ(stored->strips[0].mute, 1u);
        EXPECT_EQ(stored->strips[0].left, 128);
        EXPECT_EQ(stored->strips[0].right, 0);
        EXPECT_EQ(stored->strips[1].left, 104);
        closePanel(p);
    }
    ASSERT_TRUE(pictures[0].has_value() && pictures[1].has_value());
    EXPECT_TRUE(pictures[0]->pixels == pictures[1]->pixels);
}

TEST_F(PanelStartTest, OnlyDefaultAloneStartsFromTheFactorySettings) {
    PanelSettings stored = factorySettings();
    stored.strips[0] = StripSettings{0, 100, 100};
    stored.strips[1] = StripSettings{0, 90, 90};
    storeSettings(stored);
    plug();
    const struct {
        std::string arguments;
        Writes expected;
    } cases[] = {
        {"/default", FullLoad(128, 128, 80, 80)},
        {"/DEFAULT", FullLoad(100, 100, 90, 90)},
        {"/default x", FullLoad(100, 100, 90, 90)},
        {"", FullLoad(100, 100, 90, 90)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.arguments + "\"");
        PEPROCESS p = startPanel(c.arguments);
        EXPECT_EQ(takeRegisterWrites(), c.expected);
        closePanel(p);
        takeRegisterWrites();
    }
}

TEST_F(PanelStartTest, ASecondStartShowsTheRunningPanelAndEnds) {
    plug();
    PEPROCESS first = startPanel();
    takeRegisterWrites();
    ASSERT_FALSE(shown(mainWindow()));
    PEPROCESS second = startPanel();
    ASSERT_TRUE(sim::program::waitForExit(second));
    EXPECT_EQ(sim::program::exitCode(second), 0);
    settle(first);
    EXPECT_EQ(sim::desktop::find(PANEL_WINDOW_CLASS_A, second), nullptr);
    EXPECT_TRUE(shown(mainWindow(first)));
    EXPECT_EQ(sim::desktop::foreground(), mainWindow(first));
    EXPECT_TRUE(takeRegisterWrites().empty()); // the second start touched nothing
    // The first panel's values are its own: its title is still the connected one.
    EXPECT_EQ(text(mainWindow(first)), "ORVANTIS VESKA-2 v1.0");
}

TEST_F(PanelStartTest, StoredPositionsOffTheScreenAreCentred) {
    const struct {
        std::uint32_t type;
        std::int32_t x;
        int expectedX;
    } cases[] = {
        {REG_BINARY, 1692, 1692},
        {REG_BINARY, 1693, 846},
        {REG_BINARY, -10, 846},
        {REG_DWORD, 100, 846},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        std::vector<std::uint8_t> bytes(4);
        std::memcpy(bytes.data(), &c.x, 4);
        storeValue("WinX", c.type, bytes);
        PEPROCESS p = startPanel();
        const std::optional<sim::desktop::Window> w = sim::desktop::window(mainWindow(p));
        ASSERT_TRUE(w.has_value());
        EXPECT_EQ(w->windowRect.left, c.expectedX);
        closePanel(p);
    }
}

} // namespace
} // namespace paneltest

// The main window's menu as a user chooses from it: what each command does to the driver, the device's
// registers, the stored settings and the check marks; a buffer size refused while a stream runs.
#include "tests/panel_app/panel_fixture.h"

#include "common/hid_report.h"
#include "panel/app/panel_ids.h"
#include "platform/sim/desktop.h"
#include "platform/sim/desktop_shell.h"
#include "platform/sim/message_boxes.h"
#include "platform/sim/registry.h"
#include "rig/link_client/link_client.h"

#include <functional>

namespace paneltest {
namespace {

class PanelMenuTest : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        plug();
        startPanel();
        takeRegisterWrites();
    }
    bool choose(std::uint32_t id) {
        HWND main = mainWindow();
        return act([&] { return sim::desktop::chooseMenuItem(main, id); });
    }
    // The checked items among ids.
    std::vector<std::uint32_t> checked(std::initializer_list<std::uint32_t> ids) {
        std::vector<std::uint32_t> on;
        for (std::uint32_t id : ids)
            if (sim::desktop::menuBarItem(mainWindow(), id)->checked)
                on.push_back(id);
        return on;
    }
    std::vector<std::uint32_t> latencyChecks() {
        return checked(
            {ID_LATENCY_32, ID_LATENCY_64, ID_LATENCY_128, ID_LATENCY_256, ID_LATENCY_512, ID_LATENCY_1024});
    }
    std::size_t mixerWrites() { return sim::registry::programWrites(kPanelKey, "Mixer"); }
};

// Each command chosen in turn from the factory settings; what the driver holds, what is stored and
// which item of the group is checked afterwards (checked once the 10 ms refresh ran).
TEST_F(PanelMenuTest, EveryMenuCommandReachesTheDriverTheStoreAndTheChecks) {
    using Check = std::function<void()>;
    const struct {
        const char* what;
        std::uint32_t command;
        Check check;
    } steps[] = {
        {"Step 4", ID_MOUSEWHEEL_STEP4,
         [&] {
             EXPECT_EQ(storedSettings()->mouseWheelStep, 4u);
             EXPECT_EQ(checked({40008, 40009, 40010, 40011}), (std::vector<std::uint32_t>{40010}));
         }},
        {"48000 Hz", ID_SAMPLERATE_48000,
         [&] {
             EXPECT_EQ(driverConfig().sampleRate, 48000u);
             EXPECT_EQ(checked({40034, 40035, 40037}), (std::vector<std::uint32_t>{40035}));
         }},
        {"96000 Hz (the HID interface was found)", ID_SAMPLERATE_96000,
         [&] { EXPECT_EQ(driverConfig().sampleRate, 96000u); }},
        {"128 samples", ID_LATENCY_128,
         [&] {
             EXPECT_EQ(driverConfig().bufferSize, 128u);
             EXPECT_EQ(storedSettings()->deviceConfig.bufferSize, 128u);
             EXPECT_EQ(latencyChecks(), (std::vector<std::uint32_t>{40014}));
         }},
        {"3 buffers", ID_BUFFERNUMBER_3,
         [&] {
             EXPECT_EQ(driverConfig().bufferCount, 3u);
             EXPECT_EQ(checked({40020, 40021, 40022, 40023}), (std::vector<std::uint32_t>{40021}));
         }},
        {"Preset Save", ID_PRESET_SAVE,
         [&] {
             ASSERT_TRUE(storedSettings("PresetMixer").has_value());
             EXPECT_EQ(storedSettings("PresetMixer")->deviceConfig.sampleRate, 96000u);
         }},
        {"Factory Default", ID_FILE_FACTORYDEFAULT,
         [&] {
             const DeviceConfig c = driverConfig();
             EXPECT_EQ(c.sampleRate, 44100u);
             EXPECT_EQ(c.bufferSize, 256u);
             EXPECT_EQ(c.bufferCount, 4u);
             EXPECT_EQ(storedSettings()->mouseWheelStep, 1u);
             EXPECT_EQ(checked({40008, 40009, 40010, 40011}), (std::vector<std::uint32_t>{40008}));
             EXPECT_EQ(latencyChecks(), (std::vector<std::uint32_t>{40015}));
         }},
        {"Preset Load", ID_PRESET_LOAD,
         [&] {
             const DeviceConfig c = driverConfig();
             EXPECT_EQ(c.sampleRate, 96000u);
             EXPECT_EQ(c.bufferSize, 128u);
             EXPECT_EQ(c.bufferCount, 3u);
             EXPECT_EQ(storedSettings()->mouseWheelStep, 4u);
             // Everything resent: both strips' registers and the end of the sync.
             const std::vector<RegisterWrite> w = takeRegisterWrites();
             ASSERT_GE(w.size(), 6u);
             EXPECT_EQ(w.front(), (RegisterWrite{HID_REG_STRIP0_LEFT, 128 + 127}));
         }},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        takeRegisterWrites();
        const std::size_t before = mixerWrites();
        ASSERT_TRUE(choose(s.command));
        advance(20);
        EXPECT_EQ(mixerWrites(), before + 1); // every command stores the settings once
        s.check();
    }
}

// Commands that change nothing still apply and store; those no menu item carries act on the settings.
TEST_F(PanelMenuTest, CommandsWithoutAnItemAndRepeatedChoices) {
    ASSERT_TRUE(choose(ID_MOUSEWHEEL_STEP4));
    std::size_t writes = mixerWrites();
    ASSERT_TRUE(choose(ID_MOUSEWHEEL_STEP4)); // the same step again
    EXPECT_EQ(mixerWrites(), ++writes);
    post(WM_COMMAND, IDC_STRIP_GAINTEXT + 1, 0); // a level-text button
    EXPECT_EQ(mixerWrites(), ++writes);
    EXPECT_EQ(storedSettings()->mouseWheelStep, 4u);

    const struct {
        const char* what;
        WPARAM command;
        std::function<void(const PanelSettings&)> check;
    } cases[] = {
        {"40042 mix-all on", 40042, [](const PanelSettings& s) { EXPECT_EQ(s.deviceConfig.mixAllFlag, 1u); }},
        {"0x500 mix-all off", 0x500,
         [](const PanelSettings& s) { EXPECT_EQ(s.deviceConfig.mixAllFlag, 0u); }},
        {"0x7xx panel mode", 0x742, [](const PanelSettings& s) { EXPECT_EQ(s.panelMode, 1u); }},
        {"0xD00 resend", 0xD00, [](const PanelSettings& s) { EXPECT_EQ(s.deviceConfig.sampleRate, 44100u); }},
        {"40045 default routing", 40045,
         [](const PanelSettings& s) {
             EXPECT_EQ(s.deviceConfig.routing[0].route, 1);
             EXPECT_EQ(s.deviceConfig.routing[2].takeLoopback, 2);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        post(WM_COMMAND, c.command, 0);
        EXPECT_EQ(mixerWrites(), ++writes);
        c.check(*storedSettings());
    }
}

TEST_F(PanelMenuTest, APresetLoadSendsValidatedValuesOrTheCurrentSettings) {
    // No preset stored: the current settings are sent again in full.
    ASSERT_TRUE(choose(ID_PRESET_LOAD));
    const std::vector<RegisterWrite> resent = takeRegisterWrites();
    EXPECT_NE(std::find(resent.begin(), resent.end(), RegisterWrite{HID_REG_STRIP1_LEFT, 80 + 127}),
              resent.end());
    // A stored preset with a buffer size no menu offers and a fader beyond its travel.
    PanelSettings preset = factorySettings();
    preset.deviceConfig.bufferSize = 300;
    preset.strips[0].left = 200;
    storeSettings(preset, "PresetMixer");
    ASSERT_TRUE(choose(ID_PRESET_LOAD));
    EXPECT_EQ(driverConfig().bufferSize, 256u);
    const std::vector<RegisterWrite> w = takeRegisterWrites();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.front(), (RegisterWrite{HID_REG_STRIP0_LEFT, 128 + 127})); // never the wrapped 200
}

TEST_F(PanelMenuTest, ABufferSizeRefusedWhileAStreamRunsNamesTheStream) {
    ASSERT_TRUE(linkclient::start(0, linkclient::Direction::Render));
    sim::desktop::takeMessageBoxes();
    ASSERT_TRUE(choose(ID_LATENCY_32));
    const std::vector<sim::desktop::MessageBox> boxes = sim::desktop::takeMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, mainWindow());
    EXPECT_EQ(boxes[0].text, "Windows Audio is running ! Please *STOP* and *CLOSE* it and then try again");
    EXPECT_EQ(boxes[0].caption, "Warning : Latency change failed !");
    EXPECT_EQ(boxes[0].type, static_cast<std::uint32_t>(MB_ICONQUESTION));
    advance(20);
    EXPECT_EQ(driverConfig().bufferSize, 256u);
    EXPECT_EQ(latencyChecks(), (std::vector<std::uint32_t>{40015})); // the driver's size keeps its mark
    EXPECT_EQ(storedSettings()->deviceConfig.bufferSize, 256u);
    ASSERT_TRUE(linkclient::stop(0, linkclient::Direction::Render));
}

} // namespace
} // namespace paneltest

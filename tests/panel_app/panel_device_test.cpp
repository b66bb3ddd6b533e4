// The panel and the device coming and going: the driver event threads it keeps while connected, the
// device's release (usbdriver withdraws the panel's status view and signals the release event while the
// panel polls it), and what the driver database tells the panel about the installed driver.
#include "tests/panel_app/panel_fixture.h"

#include "common/control_interface.h"
#include "panel/app/controller_discovery.h"
#include "panel/app/panel_ids.h"
#include "platform/sim/desktop.h"
#include "platform/sim/desktop_shell.h"
#include "platform/sim/pnp.h"
#include "platform/sim/program.h"
#include "platform/sim/registry.h"
#include "rig/link_client/link_client.h"

namespace paneltest {
namespace {

using PanelDeviceTest = PanelTest;

TEST_F(PanelDeviceTest, WhileConnectedBothDriverEventsAreWatchedAndTheWatchesEndWithThePanel) {
    PEPROCESS alone = startPanel();
    EXPECT_EQ(sim::program::live(alone).threads, 1u); // no device: the window thread alone
    closePanel(alone);

    plug();
    PEPROCESS p = startPanel();
    EXPECT_EQ(sim::program::live(p).threads, 3u);
    EXPECT_NE(Ext()->deviceCore->goingAwayEvent, nullptr);
    EXPECT_NE(Ext()->deviceCore->inputLostEvent, nullptr);
    closePanel(p);
    // Withdrawn before the link closed; the threads ended before the program did.
    EXPECT_EQ(Ext()->deviceCore->goingAwayEvent, nullptr);
    EXPECT_EQ(Ext()->deviceCore->inputLostEvent, nullptr);
    EXPECT_EQ(sim::program::live(p).threads, 0u);
}

// Unplugging while the panel polls its status view: usbdriver withdraws the view and then signals the
// release; the panel saves its place and settings and gives the view back, and runs on.
TEST_F(PanelDeviceTest, UnpluggingWhileThePanelPollsSavesItsSettingsAndItRunsOn) {
    plug();
    startPanel();
    HWND main = mainWindow();
    ASSERT_TRUE(act([&] { return sim::desktop::chooseMenuItem(main, ID_MOUSEWHEEL_STEP1 + 2); }));
    sim::registry::deleteValue(kPanelKey, "Mixer");
    sim::registry::deleteValue(kPanelKey, "WinX");

    unplug();
    advance(200); // polls and menu refreshes over the withdrawn view
    ASSERT_FALSE(sim::program::exitCode(panel()).has_value()) << "the panel ended";
    const std::optional<PanelSettings> saved = storedSettings();
    ASSERT_TRUE(saved.has_value()) << "the release saved no settings";
    EXPECT_EQ(saved->mouseWheelStep, 4u);
    EXPECT_EQ(saved->deviceConfig.bufferSize, 256u); // not the zeros of a dead view or a refused query
    EXPECT_EQ(saved->deviceConfig.bufferCount, 4u);
    EXPECT_TRUE(storedInt("WinX").has_value());

    // Commands and the window keep working.
    ASSERT_TRUE(act([&] { return sim::desktop::chooseMenuItem(main, ID_MOUSEWHEEL_STEP1 + 1); }));
    post(WM_PANEL_SHOW, 0, 0x203);
    EXPECT_TRUE(shown(main));
    closePanel(panel());
    EXPECT_EQ(sim::program::exitCode(panel()), 0);
}

TEST_F(PanelDeviceTest, TheTitleNamesTheInstalledControllerDriversVersion) {
    const struct {
        const char* what;
        sim::pnp::DriverPackage package;
        const char* title;
    } cases[] = {
        {"the maker's", linkclient::kUsbDriverPackage, "VESKA-2 v1.0 "},
        {"provider alone",
         {"VESKA-2 Controller driver", "Another maker", "ORVANTIS", sim::pnp::driverVersion(2, 10, 0, 5)},
         "VESKA-2 v2.10 "},
        {"manufacturer alone",
         {"VESKA-2 Controller driver", "ORVANTIS", "Someone", sim::pnp::driverVersion(1, 3, 7, 0)},
         "VESKA-2 v1.3 "},
        {"description in other case",
         {"VESKA-2 controller driver", "ORVANTIS", "ORVANTIS", sim::pnp::driverVersion(9, 9, 0, 0)},
         "ORVANTIS VESKA-2 v1.0"},
        {"another maker",
         {"VESKA-2 Controller driver", "ORVANTISX", "", sim::pnp::driverVersion(9, 9, 0, 0)},
         "ORVANTIS VESKA-2 v1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::pnp::registerDriver(linkclient::kUsbDriverService, linkclient::kUsbDriverImage,
                                 {linkclient::kDeviceHardwareId}, "", c.package);
        plug();
        PEPROCESS p = startPanel();
        EXPECT_EQ(text(mainWindow(p)), c.title);
        EXPECT_EQ(sim::desktop::trayIcons().at(0).tip, c.title);
        EXPECT_EQ(sim::program::live().deviceInfoSets, 0u); // discovery destroyed its sets
        closePanel(p);
        unplug();
    }
}

TEST(ControllerDiscoveryTest, HardwareIdsNameVendorAndProduct) {
    const struct {
        const char16_t* id;
        std::uint32_t vendor, product;
    } cases[] = {
        {u"USB\\VID_F7E1&PID_0A51&REV_0100", 0xF7E1, 0x0A51},
        {u"USB\\VID_9E61&PID_0005", 0x9E61, 0x0005},
        {u"USB\\VID_9e61&PID_05&MI_01", 0x9E61, 0x0005}, // lower case; short numbers stop at the '&'
        {u"USB\\VID_12345&PID_ABCDE", 0x1234, 0xABCD},   // four digits at most
        {u"USB\\Class_03", 0, 0},
        {u"", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hardwareIdNumber(c.id, u"VID_"), c.vendor);
        EXPECT_EQ(hardwareIdNumber(c.id, u"PID_"), c.product);
    }
}

} // namespace
} // namespace paneltest

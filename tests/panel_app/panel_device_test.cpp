// The panel and the device coming and going: the driver event threads it keeps while connected, the
// device's release (usbdriver withdraws the panel's status view and signals the release event while the
// panel polls it), and what the driver database tells the panel about the installed driver.
#include "tests/panel_app/panel_fixture.h"

#include "common/control_interface.h"
#include "common/hid_report.h"
#include "panel/app/controller_discovery.h"
#include "panel/app/panel_ids.h"
#include "platform/sim/desktop.h"
#include "platform/sim/desktop_shell.h"
#include "platform/sim/pnp.h"
#include "platform/sim/power.h"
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
    ASSERT_TRUE(act([&] { return sim::desktop::chooseMenuItem(main, ID_MOUSEWHEEL_STEP4); }));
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
    ASSERT_TRUE(act([&] { return sim::desktop::chooseMenuItem(main, ID_MOUSEWHEEL_STEP2); }));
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

// Unplugged and plugged in again while the panel runs: it follows without a restart.
TEST_F(PanelDeviceTest, UnplugAndReplugWhileThePanelRuns) {
    plug();
    storeSettings([] {
        PanelSettings s = factorySettings();
        s.strips[0].left = s.strips[0].right = 100;
        return s;
    }());
    PEPROCESS p = startPanel();
    HWND main = mainWindow();
    ASSERT_EQ(sim::program::live(p).threads, 3u);

    ASSERT_TRUE(act([&] {
        unplug();
        return true;
    }));
    EXPECT_EQ(text(main), "VESKA-2 v1.0  Disable");
    EXPECT_TRUE(sim::desktop::trayIcons().empty());
    EXPECT_EQ(sim::program::live(p).threads, 1u); // the watches ended
    for (std::int64_t id : {0x200, 0x201, 0x100, 0x101})
        EXPECT_FALSE(shown(control(id))) << std::hex << id;
    for (std::uint32_t id = ID_MOUSEWHEEL_STEP1; id < ID_LATENCY_1024 + 1; ++id)
        EXPECT_FALSE(sim::desktop::menuBarItem(main, id)->checked) << id;
    advance(20); // without a driver the Latency group keeps no mark
    for (std::uint32_t id = ID_LATENCY_32; id < ID_LATENCY_1024 + 1; ++id)
        EXPECT_FALSE(sim::desktop::menuBarItem(main, id)->checked) << id;
    EXPECT_TRUE(sim::desktop::window(main).has_value()); // the window stays

    ASSERT_TRUE(act([&] {
        plug();
        return true;
    }));
    settle();
    EXPECT_EQ(text(main), "VESKA-2 v1.0 ");
    ASSERT_EQ(sim::desktop::trayIcons().size(), 1u);
    EXPECT_EQ(sim::program::live(p).threads, 3u);
    post(WM_PANEL_SHOW, 0, 0x203);
    for (std::int64_t id : {0x200, 0x201, 0x100, 0x101})
        EXPECT_TRUE(shown(control(id))) << std::hex << id;
    // The stored settings reached the new device.
    const std::vector<RegisterWrite> w = takeRegisterWrites();
    EXPECT_NE(std::find(w.begin(), w.end(), RegisterWrite{0x07, 100 + 127}), w.end());
    EXPECT_NE(Ext()->deviceCore->panelMdl, nullptr);
    closePanel(p);
}

// Broadcasts the panel does not act on: other record types, another interface class, other events.
TEST_F(PanelDeviceTest, OtherDeviceBroadcastsChangeNothing) {
    plug();
    PEPROCESS p = startPanel();
    HWND main = mainWindow();
    DEV_BROADCAST_DEVICEINTERFACE_W other{};
    other.dbcc_size = sizeof other;
    other.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    other.dbcc_classguid = GUID{0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
    DEV_BROADCAST_DEVICEINTERFACE_W ours = other;
    ours.dbcc_classguid = GUID_DEVINTERFACE_CONTROL;
    DEV_BROADCAST_HDR volume{sizeof(DEV_BROADCAST_HDR), DBT_DEVTYP_VOLUME, 0};
    const struct {
        const char* what;
        WPARAM event;
        const void* record;
    } cases[] = {
        {"another class removed", DBT_DEVICEREMOVECOMPLETE, &other},
        {"a volume removed", DBT_DEVICEREMOVECOMPLETE, &volume},
        {"no record", DBT_DEVICEREMOVECOMPLETE, nullptr},
        {"nodes changed", DBT_DEVNODES_CHANGED, &ours},
        // The panel's own device still answers: a removal of some other control interface.
        {"a control interface removed", DBT_DEVICEREMOVECOMPLETE, &ours},
    };
    takeRegisterWrites();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SendMessageW(main, WM_DEVICECHANGE, c.event, reinterpret_cast<LPARAM>(c.record)), 0);
        settle();
        EXPECT_EQ(text(main), "VESKA-2 v1.0 ");
        EXPECT_EQ(sim::desktop::trayIcons().size(), 1u);
        EXPECT_EQ(sim::program::live(p).threads, 3u);
    }
    // A further arrival while connected keeps the one link and the one pair of watches.
    act([&] {
        return SendMessageW(main, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&ours)) == 0;
    });
    EXPECT_EQ(sim::program::live(p).threads, 3u);
    EXPECT_EQ(sim::desktop::trayIcons().size(), 1u);
}

TEST_F(PanelDeviceTest, SleepSavesThePlaceAndAResumeResendsEverything) {
    plug();
    startPanel();
    sim::registry::deleteValue(kPanelKey, "WinX");
    takeRegisterWrites();
    ASSERT_TRUE(act([] { return NT_SUCCESS(sim::power::sleep()); }));
    EXPECT_TRUE(storedInt("WinX").has_value());
    ASSERT_TRUE(act([] { return NT_SUCCESS(sim::power::resume()); }));
    const std::vector<RegisterWrite> w = takeRegisterWrites();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.front(), (RegisterWrite{0x07, 128 + 127}));
    EXPECT_EQ(w.back(), (RegisterWrite{HID_REG_INIT, 0}));
    EXPECT_EQ(driverConfig().bufferSize, 256u);
}

// A second device comes and goes while the panel works with the first; when the first goes, the panel
// takes up the second.
TEST_F(PanelDeviceTest, ASecondDeviceArrivingAndLeaving) {
    plug(1);
    PEPROCESS p = startPanel();
    HWND main = mainWindow();
    ASSERT_TRUE(act([&] {
        plug(2);
        return true;
    }));
    EXPECT_EQ(sim::program::live(p).threads, 3u);
    ASSERT_TRUE(act([&] {
        unplug(2);
        return true;
    }));
    EXPECT_EQ(text(main), "VESKA-2 v1.0 "); // the panel's device is still there
    EXPECT_EQ(sim::desktop::trayIcons().size(), 1u);
    EXPECT_NE(Ext(1)->deviceCore->panelMdl, nullptr);

    ASSERT_TRUE(act([&] {
        plug(2);
        return true;
    }));
    ASSERT_TRUE(act([&] {
        unplug(1);
        return true;
    }));
    EXPECT_EQ(text(main), "VESKA-2 v1.0 ");
    EXPECT_EQ(sim::desktop::trayIcons().size(), 1u);
    EXPECT_EQ(sim::program::live(p).threads, 3u);
    EXPECT_NE(Ext(2)->deviceCore->panelMdl, nullptr); // the panel took up the second device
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

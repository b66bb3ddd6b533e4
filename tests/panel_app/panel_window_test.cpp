// The resident main window: the tray icon's clicks show it, the close commands hide it and keep its
// place, only WM_CLOSE from outside or the session's end ends the panel's work, and a cancelled session
// end leaves it running.
#include "tests/panel_app/panel_fixture.h"

#include "common/hid_report.h"
#include "panel/app/panel_ids.h"
#include "platform/sim/desktop.h"
#include "platform/sim/desktop_shell.h"
#include "platform/sim/program.h"
#include "platform/sim/registry.h"

#include <functional>

namespace paneltest {
namespace {

constexpr UINT kSessionEnd = 0x0016; // WM_ENDSESSION

class PanelWindowTest : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        plug();
        startPanel();
        takeRegisterWrites();
    }
};

TEST_F(PanelWindowTest, EitherButtonOnTheTrayIconShowsTheWindowOtherMessagesDoNot) {
    const std::vector<sim::desktop::TrayIcon> icons = sim::desktop::trayIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].window, mainWindow());
    EXPECT_EQ(icons[0].id, kTrayIconId);
    EXPECT_EQ(icons[0].callbackMessage, WM_PANEL_TRAY);
    EXPECT_NE(icons[0].icon, nullptr);
    EXPECT_EQ(icons[0].tip, "ORVANTIS VESKA-2 v1.0");

    const struct {
        const char* what;
        std::function<bool()> click;
    } cases[] = {
        {"left click", [&] { return sim::desktop::clickTrayIcon(mainWindow(), kTrayIconId); }},
        {"right click",
         [&] { return sim::desktop::clickTrayIcon(mainWindow(), kTrayIconId, sim::desktop::Button::Right); }},
        {"double click", [&] { return sim::desktop::doubleClickTrayIcon(mainWindow(), kTrayIconId); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(shown(mainWindow()));
        ASSERT_TRUE(act(c.click));
        EXPECT_TRUE(shown(mainWindow()));
        EXPECT_EQ(sim::desktop::foreground(), mainWindow());
        post(WM_COMMAND, 0, 0); // File "Close Window"
    }
    for (const LPARAM mouse : {WM_MOUSEMOVE, WM_LBUTTONUP, WM_RBUTTONUP, WM_LBUTTONDBLCLK}) {
        post(WM_PANEL_TRAY, kTrayIconId, mouse);
        EXPECT_FALSE(shown(mainWindow())) << mouse;
    }
    post(WM_SHOWWINDOW, 9, 0); // a request to show is not a way in
    EXPECT_FALSE(shown(mainWindow()));
}

// The notification area restarts: the icon comes back, with the device and without it.
TEST_F(PanelWindowTest, TheIconComesBackWhenTheNotificationAreaRestarts) {
    ASSERT_TRUE(act([] { return sim::desktop::restartShell(); }));
    ASSERT_EQ(sim::desktop::trayIcons().size(), 1u);
    EXPECT_EQ(sim::desktop::trayIcons()[0].window, mainWindow());

    closePanel(panel());
    unplug();
    PEPROCESS alone = startPanel();
    EXPECT_TRUE(sim::desktop::trayIcons().empty()); // no device: no icon
    ASSERT_TRUE(act([] { return sim::desktop::restartShell(); }, alone));
    ASSERT_EQ(sim::desktop::trayIcons().size(), 1u);
    EXPECT_EQ(sim::desktop::trayIcons()[0].window, mainWindow(alone));
}

TEST_F(PanelWindowTest, AlwaysOnTopTwiceLeavesTheWindowInTheNormalBand) {
    HWND main = mainWindow();
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        ASSERT_TRUE(act([&] { return sim::desktop::chooseMenuItem(main, ID_CONFIG_ALWAYSONTOP); }));
        EXPECT_EQ(sim::desktop::window(main)->topmost, on);
        EXPECT_EQ(sim::desktop::menuBarItem(main, ID_CONFIG_ALWAYSONTOP)->checked, on);
    }
}

TEST_F(PanelWindowTest, CloseCommandsHideTheWindowAndKeepItsPlace) {
    const struct {
        const char* what;
        UINT message;
        WPARAM wParam;
    } cases[] = {
        {"File Close Window", WM_COMMAND, 0},
        {"File Exit", WM_COMMAND, 40002},
        {"the close command", WM_SYSCOMMAND, SC_CLOSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::registry::deleteValue(kPanelKey, "WinX");
        post(WM_PANEL_SHOW, 0, 0x203);
        ASSERT_TRUE(shown(mainWindow()));
        post(c.message, c.wParam, 0);
        EXPECT_FALSE(shown(mainWindow()));
        EXPECT_EQ(storedInt("WinX"), 846);
        EXPECT_EQ(storedInt("WinY"), 395);
        EXPECT_FALSE(sim::program::exitCode(panel()).has_value());
    }
}

// wParam FALSE: the session goes on, and so does the panel.
TEST_F(PanelWindowTest, ACancelledSessionEndLeavesThePanelWorking) {
    post(kSessionEnd, FALSE, 0);
    post(WM_COMMAND, 0x100, 0); // strip 0's mute, as its toggle sends it
    EXPECT_EQ(takeRegisterWrites(),
              (std::vector<RegisterWrite>{
                  {HID_REG_STRIP0_LEFT, 0}, {HID_REG_STRIP0_RIGHT, 0}, {HID_REG_SYNC_DONE, 1}}));
    EXPECT_NE(Ext()->deviceCore->panelMdl, nullptr);

    post(kSessionEnd, TRUE, 0);
    EXPECT_EQ(Ext()->deviceCore->panelMdl, nullptr); // disconnected: the view is given back
    post(WM_COMMAND, 0x100, 0);
    EXPECT_TRUE(takeRegisterWrites().empty());
    EXPECT_TRUE(sim::desktop::find(PANEL_WINDOW_CLASS_A, panel()) != nullptr); // the window stays
}

TEST_F(PanelWindowTest, CloseFromOutsideEndsTheProgramAndLeavesNothingBehind) {
    const std::size_t windowsBefore = sim::desktop::live().windows;
    closePanel(panel());
    EXPECT_EQ(sim::program::exitCode(panel()), 0);
    EXPECT_LT(sim::desktop::live().windows, windowsBefore);
    EXPECT_EQ(sim::desktop::find(PANEL_WINDOW_CLASS_A, panel()), nullptr);
    EXPECT_EQ(Ext()->deviceCore->panelMdl, nullptr);
    EXPECT_TRUE(storedInt("WinX").has_value()); // the release saved the place
}

} // namespace
} // namespace paneltest

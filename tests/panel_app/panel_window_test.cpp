// The resident main window: the tray icon's clicks show it, the close commands hide it and keep its
// place, only WM_CLOSE from outside or the session's end ends the panel's work, and a cancelled session
// end leaves it running.
#include "tests/panel_app/panel_fixture.h"

#include "common/hid_report.h"
#include "platform/sim/desktop.h"
#include "platform/sim/program.h"
#include "platform/sim/registry.h"

namespace paneltest {
namespace {

constexpr UINT kTrayMessage = WM_USER;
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
    const struct {
        LPARAM mouse;
        bool shows;
    } cases[] = {
        {WM_MOUSEMOVE, false},
        {WM_LBUTTONUP, false},
        {WM_LBUTTONDOWN, true},
        {WM_RBUTTONDOWN, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mouse);
        post(kTrayMessage, 0x507, c.mouse);
        EXPECT_EQ(shown(mainWindow()), c.shows);
        EXPECT_EQ(sim::desktop::foreground() == mainWindow(), c.shows);
        post(WM_COMMAND, 0, 0); // File "Close Window"
    }
    post(WM_SHOWWINDOW, 9, 0); // a request to show is not a way in
    EXPECT_FALSE(shown(mainWindow()));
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

// The notification area: adding, changing and removing icons, clicks reaching the icon's window, and
// "TaskbarCreated" when the area restarts.
#include "tests/platform_shell/shell_fixture.h"

#include <cstring>

namespace shelltest {
namespace {

// Calls Shell_NotifyIconW as a program would, acts as the user through the simulated desktop, and
// compares what each side sees. Record builds the notification record that the tests vary. Adding,
// changing and removing are judged by the calls' results and the list of icons; clicks and the
// shell's restart are judged by the messages that the fixture's windows put in the journal, which
// take removes by number.
constexpr UINT kTrayMessage = WM_USER;
constexpr UINT kIconId = 0x507;

// Fills the message, icon and tip whatever the flags say, so a test can pass a field without
// naming it in flags and see that it is ignored.
NOTIFYICONDATAW Record(HWND window, UINT flags = NIF_MESSAGE | NIF_ICON | NIF_TIP,
                       LPCWSTR tip = u"VESKA-2 v1.0 ") {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = window;
    d.uID = kIconId;
    d.uFlags = flags;
    d.uCallbackMessage = kTrayMessage;
    d.hIcon = reinterpret_cast<HICON>(0x1290);
    // The 128 includes the terminator, so a tip keeps at most 127 units.
    lstrcpynW(d.szTip, tip, 128);
    return d;
}

using TrayTest = ShellTest;

TEST_F(TrayTest, IconsAreAddedChangedAndRemovedByWindowAndId) {
    HWND window = make();
    NOTIFYICONDATAW d = Record(window);
    EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &d)); // nothing left over
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &d));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &d)); // no duplicate
    ASSERT_EQ(sim::desktop::trayIcons().size(), 1u);
    EXPECT_EQ(sim::desktop::trayIcons()[0].tip, "VESKA-2 v1.0 ");
    EXPECT_EQ(sim::desktop::trayIcons()[0].callbackMessage, kTrayMessage);

    // A modify takes only the fields its flags name; a tip without terminator is cut to 127 units.
    NOTIFYICONDATAW change = Record(window, NIF_TIP);
    std::fill(std::begin(change.szTip), std::end(change.szTip), u'x');
    // The flags name only the tip, so this null must not reach the stored icon; the comparison
    // with d.hIcon below depends on it.
    change.hIcon = nullptr;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &change));
    const sim::desktop::TrayIcon icon = sim::desktop::trayIcons()[0];
    EXPECT_EQ(icon.tip, std::string(127, 'x'));
    EXPECT_EQ(icon.icon, d.hIcon);

    NOTIFYICONDATAW other = Record(window);
    // The same window with another id is another icon: there is nothing to modify yet, but adding
    // it succeeds beside the first.
    other.uID = 1;
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &other));
    EXPECT_TRUE(Shell_NotifyIconW(NIM_ADD, &other));
    EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &d));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &d));
    // The icon left is the one with id 1; deleting by the first id did not touch it.
    ASSERT_EQ(sim::desktop::trayIcons().size(), 1u);

    NOTIFYICONDATAW small = Record(window);
    small.cbSize = 88;
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &small));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, nullptr));
    NOTIFYICONDATAW gone = Record(reinterpret_cast<HWND>(0x40));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &gone));

    // No NIM_DELETE was sent for the icon with id 1, so the empty list below shows that destroying
    // the window removed it.
    DestroyWindow(window); // its icons go with it
    EXPECT_TRUE(sim::desktop::trayIcons().empty());
}

TEST_F(TrayTest, ClicksReachTheIconsWindowAsItsCallbackMessage) {
    HWND window = make();
    NOTIFYICONDATAW d = Record(window);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &d));
    struct Case {
        sim::desktop::Button button;
        bool twice;
        std::vector<LPARAM> mouse;
    };
    // In a double click the second press arrives as WM_LBUTTONDBLCLK in place of another
    // WM_LBUTTONDOWN, and both releases are still reported.
    const Case cases[] = {
        {sim::desktop::Button::Left, false, {WM_LBUTTONDOWN, WM_LBUTTONUP}},
        {sim::desktop::Button::Right, false, {WM_RBUTTONDOWN, WM_RBUTTONUP}},
        {sim::desktop::Button::Left, true, {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.twice ? sim::desktop::doubleClickTrayIcon(window, kIconId, c.button)
                            : sim::desktop::clickTrayIcon(window, kIconId, c.button));
        std::vector<LPARAM> got;
        // No pump is needed here: the messages are in the journal when the click call returns.
        // Taking them out lets the next case start with none of this number.
        for (const Received& r : take(kTrayMessage)) {
            EXPECT_EQ(r.wParam, kIconId);
            got.push_back(r.lParam);
        }
        EXPECT_EQ(got, c.mouse);
    }
    EXPECT_FALSE(sim::desktop::clickTrayIcon(window, 99));
    // Record still fills in uCallbackMessage, but without NIF_MESSAGE it is not taken, so a click
    // has nothing to send and reports false.
    NOTIFYICONDATAW silent = Record(window, NIF_TIP);
    silent.uID = 2;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &silent));
    EXPECT_FALSE(sim::desktop::clickTrayIcon(window, 2)); // no callback message
}

TEST_F(TrayTest, ARestartForgetsTheIconsAndPostsTaskbarCreatedToTopLevelWindows) {
    HWND window = make();
    HWND child =
        CreateWindowExW(0, u"Shell", u"", WS_CHILD, 0, 0, 5, 5, window, nullptr, TestInstance(), nullptr);
    HWND second = make(u"second");
    NOTIFYICONDATAW d = Record(window);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &d));
    const UINT created = RegisterWindowMessageW(u"TaskbarCreated");
    // Registered messages are numbered from 0xC000 up, which keeps them apart from WM_USER and the
    // callback message used here.
    ASSERT_GE(created, 0xC000u);
    // The program puts its icon back when told.
    answer(window, created, [window](WPARAM, LPARAM) {
        // ShellProcedure runs this after releasing the journal's lock, so a message caused by the
        // call below can be recorded without a deadlock.
        NOTIFYICONDATAW again = Record(window);
        Shell_NotifyIconW(NIM_ADD, &again);
        return LRESULT{0};
    });
    ASSERT_TRUE(sim::desktop::restartShell());
    std::vector<HWND> told;
    for (const Received& r : take(created))
        told.push_back(r.window);
    // The order in which windows are told is not part of the check, so both lists are sorted. A
    // window told twice would still show as an extra entry.
    std::sort(told.begin(), told.end());
    std::vector<HWND> want{window, second};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(told, want); // not the child
    (void)child;
    ASSERT_EQ(sim::desktop::trayIcons().size(), 1u);
    EXPECT_EQ(sim::desktop::trayIcons()[0].window, window);
}

} // namespace
} // namespace shelltest

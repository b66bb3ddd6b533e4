// Menus: loading the panel's menu, check marks and states by command and position, reloads, menu bars
// of windows, choices that reach the window, popup menus answered by the test, and lifetimes.
#include "tests/platform_shell/shell_fixture.h"

#include "platform/sim/desktop_pixels.h"

namespace shelltest {
namespace {

// The tests load the panel's menu, or build small ones, and check them through the menu calls and
// through sim::desktop, which plays the user and counts live menus. Ownership runs through them
// all: a loaded menu belongs to the caller until it is attached to a window or to a parent menu,
// and then goes with that owner. Load returns a fresh copy at each call, so marks set in one test
// or copy do not show in another. SetUp stops a test before its body if the resource library did
// not load.
class MenusTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        ASSERT_NE(PanelResources(), nullptr) << dlerror();
    }
    static HMENU Load() { return LoadMenuW(PanelResources(), MAKEINTRESOURCEW(119)); }
    static bool Checked(HMENU menu, UINT id) {
        return (GetMenuState(menu, id, MF_BYCOMMAND) & MF_CHECKED) != 0;
    }
};

TEST_F(MenusTest, TheResourceMenuHasItsPopupsItemsAndStates) {
    HMENU menu = Load();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(GetMenuItemCount(menu), 2);
    HMENU file = GetSubMenu(menu, 0);
    HMENU config = GetSubMenu(menu, 1);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(config, nullptr);
    // The bar has two entries, so position 2 is one past the end and gives null.
    EXPECT_EQ(GetSubMenu(menu, 2), nullptr);
    EXPECT_EQ(GetMenuItemCount(file), 8);
    EXPECT_EQ(GetMenuItemID(file, 0), 0u); // "Close &Window\tALT-F4"
    EXPECT_EQ(GetMenuItemID(file, 2), 40039u);
    EXPECT_EQ(GetMenuItemID(file, 5), kNoMenuItem); // the "Preset" popup
    EXPECT_EQ(GetMenuState(file, 1, MF_BYPOSITION), MF_SEPARATOR);
    // A popup's state carries its item count in the high byte of the low word.
    EXPECT_EQ(GetMenuState(config, 0, MF_BYPOSITION), (4u << 8) | MF_POPUP);
    char16_t text[64];
    // The returned length leaves out the terminator but counts the ampersand and the tab: 13
    // characters for "Close &Window", 1 for the tab and 6 for "ALT-F4" make 20.
    EXPECT_EQ(GetMenuStringW(file, 0, text, 64, MF_BYPOSITION), 20);
    EXPECT_EQ(std::u16string(text), u"Close &Window\tALT-F4");
    // A buffer of 6 holds 5 characters and the terminator, so the text is cut after the blank.
    EXPECT_EQ(GetMenuStringW(menu, 40017, text, 6, MF_BYCOMMAND), 5); // found inside a nested popup
    EXPECT_EQ(std::u16string(text), u"1024 ");

    EXPECT_EQ(LoadMenuW(PanelResources(), MAKEINTRESOURCEW(120)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_TRUE(DestroyMenu(menu));
    EXPECT_EQ(sim::desktop::liveMenus(process_), 0u); // its popups went with it
}

TEST_F(MenusTest, CheckAndEnableByCommandAndPositionAnswerThePreviousState) {
    HMENU menu = Load();
    // The return value is the state before the call, so the first check answers unchecked and the
    // repeated one answers checked.
    EXPECT_EQ(CheckMenuItem(menu, 40015, MF_BYCOMMAND | MF_CHECKED), MF_UNCHECKED);
    EXPECT_EQ(CheckMenuItem(menu, 40015, MF_BYCOMMAND | MF_CHECKED), MF_CHECKED);
    EXPECT_TRUE(Checked(menu, 40015));
    EXPECT_EQ(CheckMenuItem(menu, 40015, MF_BYCOMMAND | MF_UNCHECKED), MF_CHECKED);
    EXPECT_FALSE(Checked(menu, 40015));
    // An id the menu does not hold (the mix-all command has no item) changes nothing.
    EXPECT_EQ(CheckMenuItem(menu, 40042, MF_BYCOMMAND | MF_CHECKED), kNoMenuItem);
    EXPECT_EQ(GetMenuState(menu, 40042, MF_BYCOMMAND), kNoMenuItem);
    HMENU config = GetSubMenu(menu, 1);
    // Positions count within the one menu given and do not descend, so the popup itself is passed
    // here. The next line finds the same item from the top by its command, 40004.
    EXPECT_EQ(CheckMenuItem(config, 6, MF_BYPOSITION | MF_CHECKED), MF_UNCHECKED); // "Always on &Top"
    EXPECT_TRUE(Checked(menu, 40004));
    // EnableMenuItem returns a BOOL that really carries the earlier state flags, or -1 for a
    // missing item, hence the casts.
    EXPECT_EQ(EnableMenuItem(menu, 40039, MF_BYCOMMAND | MF_GRAYED), static_cast<BOOL>(MF_ENABLED));
    EXPECT_EQ(GetMenuState(menu, 40039, MF_BYCOMMAND), MF_GRAYED);
    EXPECT_EQ(EnableMenuItem(menu, 40039, MF_BYCOMMAND | MF_ENABLED), static_cast<BOOL>(MF_GRAYED));
    EXPECT_EQ(EnableMenuItem(menu, 1, MF_BYCOMMAND), -1);
    // MF_BYCOMMAND is zero, so leaving it out still means a lookup by command.
    EXPECT_EQ(CheckMenuItem(reinterpret_cast<HMENU>(0x77), 1, MF_CHECKED), kNoMenuItem);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_MENU_HANDLE);
    DestroyMenu(menu);
}

TEST_F(MenusTest, AFreshlyLoadedCopyHasTheTemplatesMarksAndTheOldCopyKeepsItsOwn) {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = &ShellProcedure;
    c.hInstance = PanelResources();
    c.lpszClassName = u"WithMenu";
    // Naming the menu in the class gives a window made without a menu handle its own copy of this
    // resource.
    c.lpszMenuName = MAKEINTRESOURCEW(119);
    ASSERT_NE(RegisterClassExW(&c), 0);
    HWND window = CreateWindowExW(0, u"WithMenu", u"m", WS_POPUP | WS_CAPTION, 0, 0, 300, 200, nullptr,
                                  nullptr, PanelResources(), nullptr);
    ASSERT_NE(window, nullptr);
    HMENU first = GetMenu(window);
    ASSERT_NE(first, nullptr); // the class menu
    RECT client{};
    GetClientRect(window, &client);
    // The client height is taken while the bar is shown, to be compared with the height once the
    // bar is gone.
    const LONG withBar = client.bottom;
    // The marks go on the copy attached to the window. If a later load shared state with it, they
    // would appear in the second copy.
    CheckMenuItem(first, 40015, MF_CHECKED);
    CheckMenuItem(first, 40004, MF_CHECKED);

    HMENU second = Load();
    ASSERT_TRUE(SetMenu(window, second));
    EXPECT_EQ(GetMenu(window), second);
    EXPECT_FALSE(Checked(second, 40015));
    EXPECT_FALSE(Checked(second, 40004));
    EXPECT_TRUE(Checked(first, 40015)); // not destroyed by SetMenu, and unchanged
    // This asks what the window's bar now shows, which must follow the newly attached menu and not
    // the marked one.
    EXPECT_EQ(sim::desktop::menuBarItem(window, 40015)->checked, false);

    ASSERT_TRUE(SetMenu(window, nullptr));
    GetClientRect(window, &client);
    // Without a bar its strip goes to the client area, which grows by exactly SM_CYMENU.
    EXPECT_EQ(client.bottom, withBar + GetSystemMetrics(SM_CYMENU));
    EXPECT_FALSE(SetMenu(window, reinterpret_cast<HMENU>(0x77)));
    // The menu is attached again so that destroying the window takes it along; left detached, it
    // would survive.
    SetMenu(window, second);
    const std::size_t live = sim::desktop::liveMenus(process_);
    DestroyWindow(window); // destroys its bar, not the menu it had before
    EXPECT_LT(sim::desktop::liveMenus(process_), live);
    // A count of -1 marks a handle that is no longer a menu.
    EXPECT_EQ(GetMenuItemCount(second), -1);
    EXPECT_EQ(GetMenuItemCount(first), 2);
    // SetMenu detached this one, so no window destroys it and the test has to.
    DestroyMenu(first);
    // The class can be unregistered now because its last window is gone.
    UnregisterClassW(u"WithMenu", PanelResources());
}

TEST_F(MenusTest, ChoosingFromTheBarPostsTheCommandToTheWindow) {
    HWND window = make();
    HMENU bar = Load();
    SetMenu(window, bar);
    EnableMenuItem(bar, 40039, MF_GRAYED);
    // The inner calls go to the second bar entry and then to its first popup; the item grayed is
    // that popup's first. Its commands, such as 40008, keep their own state and become unreachable
    // through their parent.
    EnableMenuItem(GetSubMenu(GetSubMenu(bar, 1), 0), 0, MF_BYPOSITION | MF_GRAYED); // "&Mouse Wheel" popup

    struct Case {
        UINT id;
        bool taken;
    };
    const Case cases[] = {
        {0, true},                      // "Close &Window\tALT-F4"
        {40051, true},                  // Preset / Save
        {40004, true},  {40039, false}, // grayed
        {40008, false},                 // inside a grayed popup
        {40042, false},                 // no such item
    };
    for (const Case& c : cases) {
        // Draining first keeps a command from an earlier row from being counted for this one.
        take(WM_COMMAND);
        EXPECT_EQ(sim::desktop::chooseMenuItem(window, c.id), c.taken) << c.id;
        const std::vector<Received> got = take(WM_COMMAND);
        if (c.taken) {
            ASSERT_EQ(got.size(), 1u) << c.id;
            // A menu choice carries the bare id, with a zero high word, and no window in lParam;
            // that is how a procedure tells it from a control's notification.
            EXPECT_EQ(got[0].wParam, WPARAM{c.id});
            EXPECT_EQ(got[0].lParam, 0);
        } else {
            EXPECT_TRUE(got.empty()) << c.id;
        }
    }
    EXPECT_FALSE(sim::desktop::chooseMenuItem(make(u"no bar"), 0));
}

TEST_F(MenusTest, TheMenuBarIsDrawnInTheFrame) {
    HWND window = make(u"menu bar");
    SetMenu(window, Load());
    ShowWindow(window, SW_SHOW);
    const sim::gdi::Image image = sim::desktop::windowImage(window).value();
    RECT frame{}, client{};
    GetWindowRect(window, &frame);
    GetClientRect(window, &client);
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    // Some text pixels (dark on the menu face) in the bar's band, just above the client area.
    const int barTop = origin.y - frame.top - GetSystemMetrics(SM_CYMENU);
    int dark = 0;
    for (int y = barTop; y < origin.y - frame.top; ++y)
        for (int x = 0; x < image.width; ++x)
            dark += (image.at(x, y) & 0xFF) < 0x60 ? 1 : 0;
    EXPECT_GT(dark, 20);
    sim::desktop::writeWindowPng(window, SHELL_TEST_OUTPUT_DIR "/menu_bar.png");
}

TEST_F(MenusTest, PopupMenusAreAnsweredByTheTestOrDismissed) {
    HWND window = make();
    HMENU popup = CreatePopupMenu();
    ASSERT_TRUE(AppendMenuW(popup, MF_STRING, 6528, u"Reset"));
    ASSERT_TRUE(AppendMenuW(popup, MF_SEPARATOR, 0, nullptr));
    ASSERT_TRUE(AppendMenuW(popup, MF_STRING | MF_GRAYED, 7, u"Off"));

    // The answers queue up and are used one per tracked popup, in this order. The fourth call
    // below finds the queue empty.
    sim::desktop::choosePopupItem(6528);
    sim::desktop::choosePopupItem(6528);
    sim::desktop::choosePopupItem(7); // grayed: dismisses
    // With TPM_RETURNCMD the choice is the return value and no command is posted; the next call,
    // without it, posts one and answers just TRUE. That is why a single WM_COMMAND is expected
    // from two choices.
    EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD, 5, 6, 0, window, nullptr), 6528);
    EXPECT_TRUE(TrackPopupMenu(popup, TPM_RIGHTBUTTON, 5, 6, 0, window, nullptr));
    pump();
    const std::vector<Received> commands = take(WM_COMMAND);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].wParam, 6528u);
    EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD, 0, 0, 0, window, nullptr), 0);
    EXPECT_FALSE(TrackPopupMenu(popup, 0, 0, 0, 0, window, nullptr)); // nothing scripted: dismissed
    pump();
    EXPECT_TRUE(take(WM_COMMAND).empty());
    const std::vector<sim::desktop::TrackedPopup> tracked = sim::desktop::takeTrackedPopups();
    // The dismissed popups are recorded as well, with 0 as the choice.
    ASSERT_EQ(tracked.size(), 4u);
    EXPECT_EQ(tracked[0].at.x, 5);
    EXPECT_EQ(tracked[0].window, window);
    EXPECT_EQ(tracked[2].chosen, 0u);
    EXPECT_FALSE(TrackPopupMenu(popup, 0, 0, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    DestroyMenu(popup);
}

TEST_F(MenusTest, SubmenusHaveOneOwnerAndNoCyclesAndGoWithTheProcess) {
    HMENU bar = CreateMenu();
    HMENU popup = CreatePopupMenu();
    HMENU inner = CreatePopupMenu();
    ASSERT_TRUE(AppendMenuW(popup, MF_POPUP, reinterpret_cast<UINT_PTR>(inner), u"Inner"));
    // popup already contains inner, so this would close a ring, and a recursive search or destroy
    // would not end.
    EXPECT_FALSE(AppendMenuW(inner, MF_POPUP, reinterpret_cast<UINT_PTR>(popup), u"Loop"));
    EXPECT_FALSE(AppendMenuW(popup, MF_POPUP, reinterpret_cast<UINT_PTR>(popup), u"Self"));
    ASSERT_TRUE(AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(popup), u"&File"));
    EXPECT_FALSE(AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(inner), u"Again")); // owned already
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(AppendMenuW(bar, MF_STRING, 1, u"x") &&
                 AppendMenuW(reinterpret_cast<HMENU>(0x5), 0, 1, u"x"));
    // A submenu destroyed on its own leaves its item without one.
    EXPECT_TRUE(DestroyMenu(inner));
    EXPECT_EQ(GetSubMenu(popup, 0), nullptr);
    // The bar and popup remain; inner was destroyed by its own handle.
    EXPECT_EQ(sim::desktop::liveMenus(process_), 2u);
    PEPROCESS other = sim::process::create("other");
    // This menu is left undestroyed on purpose, so that the exit of its process is what removes
    // it.
    sim::process::runInProcess(other, [] { CreateMenu(); });
    EXPECT_EQ(sim::desktop::liveMenus(other), 1u);
    sim::process::exitProcess(other);
    EXPECT_EQ(sim::desktop::liveMenus(other), 0u);
    EXPECT_EQ(sim::desktop::liveMenus(process_), 2u);
    // This takes popup along as its submenu, and the second call shows that a dead handle is
    // refused.
    DestroyMenu(bar);
    EXPECT_FALSE(DestroyMenu(bar));
}

TEST_F(MenusTest, ThereAreNoAcceleratorTablesSoKeysAreLeftToTheLoop) {
    EXPECT_EQ(LoadAcceleratorsW(PanelResources(), MAKEINTRESOURCEW(116)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    const HWND window = make();
    MSG key{window, WM_KEYDOWN, 'A', 0, 0, {}};
    // A null table translates nothing, and the 0 tells a message loop to go on and dispatch the
    // key itself.
    EXPECT_EQ(TranslateAcceleratorW(window, nullptr, &key), 0);
    DestroyWindow(window);
}

} // namespace
} // namespace shelltest

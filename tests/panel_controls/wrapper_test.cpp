// The window wrapper classes: the class, the binding of objects to windows and its end, the buttons'
// messages, notifications and pictures.
#include "tests/panel_controls/controls_fixture.h"

#include "panel/controls/wrapper_buttons.h"
#include "platform/sim/program.h"

#include <memory>

namespace controlstest {
namespace {

// Tests the button wrappers on a live host window, checking each step against the messages the
// host received and the pixels the button shows. The fixture registers the window class before a
// test runs and owns the button objects that add() makes, so a test works with plain references. A
// test usually creates a button, drives the pointer over it, then compares takeNotes() with
// Command() values and the client area with the resource bitmaps.
class WrapperTest : public ControlsTest {
protected:
    void SetUp() override {
        ControlsTest::SetUp();
        ASSERT_NE(registerWndBaseClass(art()), 0);
    }
    // The order matters: Windows refuses to unregister a class while a window of it exists. The
    // objects go first with their windows, then the host with any child left, such as the unbound
    // window, and only then can unregistering succeed.
    void TearDown() override {
        buttons_.clear();
        if (host_ != nullptr)
            DestroyWindow(host_);
        host_ = nullptr;
        EXPECT_TRUE(unregisterWndBaseClass(art()));
        ControlsTest::TearDown();
    }
    template <class Button>
    Button& add() {
        // The vector holds pointers, so a later add() may move its storage without invalidating
        // references returned earlier.
        buttons_.push_back(std::make_unique<Button>());
        return static_cast<Button&>(*buttons_.back());
    }
    static Note Command(const CWndBase& button, WORD code) {
        // WM_COMMAND carries the control's id in the low word and the notification code in the
        // high word: id 11 with BN_SETFOCUS (6) gives 0x6000B.
        return {WM_COMMAND, MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(button.window())), code),
                reinterpret_cast<LPARAM>(button.window()), 0};
    }
    std::vector<std::unique_ptr<CWndBase>> buttons_;
};

TEST_F(WrapperTest, TheClassIsRegisteredOnlyWithAnInstance) {
    EXPECT_EQ(registerWndBaseClass(nullptr), 0);
    WNDCLASSEXW info{};
    // GetClassInfoExW needs the structure's size set before the call.
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetClassInfoExW(art(), u"WNDBASE_CLASS", &info));
    EXPECT_EQ(info.style, CS_HREDRAW | CS_VREDRAW);
    // A class brush may be a system colour index plus one: 5 stands for COLOR_MENU (4), the colour
    // the unbound window must show below.
    EXPECT_EQ(info.hbrBackground, reinterpret_cast<HBRUSH>(std::intptr_t{5}));
    EXPECT_EQ(info.hCursor, LoadCursorW(nullptr, IDC_ARROW));
    EXPECT_EQ(info.hIcon, nullptr);
    EXPECT_EQ(info.cbClsExtra, 0);
    EXPECT_EQ(info.cbWndExtra, 0);
    // A window of the class with no object bound to it answers by default and paints nothing.
    HWND unbound = CreateWindowExW(0, u"WNDBASE_CLASS", nullptr, WS_CHILD | WS_VISIBLE, 150, 10, 20, 20,
                                   host(), nullptr, art(), nullptr);
    ASSERT_NE(unbound, nullptr);
    pump();
    EXPECT_EQ(send(unbound, BM_GETCHECK), 0);
    const Image shown = client(unbound);
    for (std::uint32_t p : shown.pixels)
        ASSERT_EQ(p, Pixel(GetSysColor(COLOR_MENU)));
    // A paint that did not validate the window would leave an update region, and WM_PAINT would
    // keep coming back.
    EXPECT_EQ(GetUpdateRect(unbound, nullptr, FALSE), FALSE) << "its paint still ended";
}

TEST_F(WrapperTest, TheFocusFollowsThePointerAcrossTextButtons) {
    CCtrlTextBtn& a = add<CCtrlTextBtn>();
    CCtrlTextBtn& b = add<CCtrlTextBtn>();
    ASSERT_EQ(a.createCtrl(art(), host(), 11, 10, 10, 60, 20, u"A", DT_CENTER | DT_SINGLELINE), 1);
    ASSERT_EQ(b.createCtrl(art(), host(), 12, 10, 40, 60, 20, u"B", DT_CENTER | DT_SINGLELINE), 1);
    EXPECT_EQ(a.parent(), host());
    pump();
    // Unchecked: white on black; with the focus the fill is white.
    EXPECT_EQ(client(a.window()).at(1, 1), 0x000000u);
    ASSERT_TRUE(sim::desktop::moveTo(a.window(), 5, 5));
    EXPECT_EQ(takeNotes(), std::vector<Note>{Command(a, BN_SETFOCUS)});
    EXPECT_EQ(client(a.window()).at(1, 1), 0xFFFFFFu);
    ASSERT_TRUE(sim::desktop::moveTo(b.window(), 5, 5));
    // The old button must report its loss before the new one reports its gain.
    EXPECT_EQ(takeNotes(), (std::vector<Note>{Command(a, BN_KILLFOCUS), Command(b, BN_SETFOCUS)}));
    EXPECT_EQ(client(a.window()).at(1, 1), 0x000000u);
    ASSERT_TRUE(sim::desktop::click(b.window(), 5, 5));
    // The pointer's move already gave b the focus, so the click adds no second BN_SETFOCUS.
    EXPECT_EQ(takeNotes(), std::vector<Note>{Command(b, BN_CLICKED)});
    // BM_SETCHECK 2 repaints but keeps the state; 1 checks.
    SendMessageW(b.window(), BM_SETCHECK, 2, 0);
    // Must be asked before pump(), whose painting clears the update region.
    EXPECT_TRUE(GetUpdateRect(b.window(), nullptr, FALSE));
    pump();
    EXPECT_EQ(SendMessageW(b.window(), BM_GETCHECK, 0, 0), 0);
    SendMessageW(b.window(), BM_SETCHECK, 1, 0);
    EXPECT_EQ(b.checkState(), 1);
    // Texts of more than 255 units are refused.
    const std::u16string tooLong(256, u'x');
    CCtrlTextBtn& c = add<CCtrlTextBtn>();
    const std::size_t windows = sim::desktop::live().windows;
    EXPECT_EQ(c.createCtrl(art(), host(), 13, 10, 70, 60, 20, tooLong.c_str(), 0), 0);
    EXPECT_EQ(c.window(), nullptr);
    // An unchanged count shows that the refusal left no window behind, which a null handle alone
    // would not prove.
    EXPECT_EQ(sim::desktop::live().windows, windows);
}

TEST_F(WrapperTest, TheImageButtonShowsItsDownImageWhileHeld) {
    CCtrlImageBtn& button = add<CCtrlImageBtn>();
    ASSERT_EQ(button.createCtrl(art(), host(), 21, 100, 10, u"IDB_IN_MUTE_OFF", u"IDB_IN_MUTE_ON"), 1);
    pump();
    const Image up = bitmap(u"IDB_IN_MUTE_OFF"), down = bitmap(u"IDB_IN_MUTE_ON");
    EXPECT_EQ(difference(client(button.window()), up), "") << "the up image's size and picture";
    ASSERT_TRUE(sim::desktop::press(button.window(), 3, 3));
    // The press brings the focus only; BN_CLICKED waits for the release.
    EXPECT_EQ(takeNotes(), std::vector<Note>{Command(button, BN_SETFOCUS)});
    EXPECT_EQ(difference(client(button.window()), down), "");
    ASSERT_TRUE(sim::desktop::release(button.window(), 3, 3));
    EXPECT_EQ(takeNotes(), std::vector<Note>{Command(button, BN_CLICKED)});
    EXPECT_EQ(difference(client(button.window()), up), "");
}

TEST_F(WrapperTest, TheLinkButtonShowsItsPartOfThePictureWithTheHandCursor) {
    // The About box's first link: its face from (108, 170) of the picture, ten spaces of text.
    CCtrlLinkBtn& link = add<CCtrlLinkBtn>();
    ASSERT_EQ(link.createCtrl(art(), host(), 1, 122, 186, 70, 20, 108, 170, u"          ", 0), 1);
    pump();
    Image face{70, 20, std::vector<std::uint32_t>(70 * 20)};
    blit(face, bitmap(u"ABOUT_BMP"), 0, 0, 108, 170);
    EXPECT_EQ(difference(client(link.window()), face), "");
    ASSERT_TRUE(sim::desktop::moveTo(link.window(), 10, 10));
    EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, IDC_HAND));
    // The focus is tracked in the object even though the host hears nothing of it.
    EXPECT_EQ(link.focusState(), 1);
    EXPECT_TRUE(takeNotes().empty()) << "the link button does not report its focus";
    ASSERT_TRUE(sim::desktop::click(link.window(), 10, 10));
    EXPECT_EQ(takeNotes(), std::vector<Note>{Command(link, BN_CLICKED)});
}

TEST_F(WrapperTest, AnObjectAndItsWindowEndInEitherOrder) {
    // The window goes with its parent first; the object, deleted afterwards, destroys nothing.
    HWND panel = CreateWindowExW(0, u"PanelHost", nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 228, 100, host(),
                                 nullptr, art(), nullptr);
    auto first = std::make_unique<CCtrlLinkBtn>();
    ASSERT_EQ(first->createCtrl(art(), panel, 1, 10, 10, 70, 20, 108, 170, u"x", 0), 1);
    HWND firstWindow = first->window();
    DestroyWindow(panel);
    EXPECT_FALSE(IsWindow(firstWindow));
    // Counted after the panel has gone, so the comparison measures the object's deletion alone.
    const std::size_t windows = sim::desktop::live().windows;
    first.reset();
    EXPECT_EQ(sim::desktop::live().windows, windows);
    // Deleting the object destroys its window and its font.
    const std::size_t fonts = sim::gdi::live(process_).fonts;
    auto second = std::make_unique<CCtrlTextBtn>();
    ASSERT_EQ(second->createCtrl(art(), host(), 2, 10, 10, 60, 20, u"x", 0), 1);
    HWND secondWindow = second->window();
    // Deleting a focused button is the harder case, since destroying its window also takes the
    // focus away.
    ASSERT_TRUE(sim::desktop::moveTo(secondWindow, 5, 5)); // it has the focus
    second.reset();
    EXPECT_FALSE(IsWindow(secondWindow));
    EXPECT_EQ(sim::gdi::live(process_).fonts, fonts);
    // Messages still queued are dispatched now, when the object no longer exists to receive them.
    pump();
}

TEST_F(WrapperTest, ATraceIsOneLineOfAtMost255Units) {
    // Discards earlier output so that only this test's lines are compared.
    sim::program::takeDebugOutput();
    const std::string a254(254, 'a'), a255(255, 'a');
    debugTrace(u"%s %d of %u", u"fader", -3, 4u);
    debugTrace(u"%hs", std::string(300, 'a').c_str()); // cut at 255
    debugTrace(u"%hsb", a254.c_str());                 // exactly 255: whole
    // The pair takes two UTF-16 units, so 254 + 2 = 256 passes the limit; both halves go, where
    // cutting at 255 would leave a lone surrogate.
    debugTrace(u"%hs\U0001F3B5", a254.c_str());        // a pair across the end: left out
    debugTrace(nullptr);
    // The newline comes on top of the limit, so a full line holds 255 units and the newline; a
    // null format still yields the newline.
    const std::vector<std::string> expected{"fader -3 of 4\n", a255 + "\n", a254 + "b\n", a254 + "\n", "\n"};
    std::vector<std::string> lines;
    for (const sim::program::DebugLine& line : sim::program::takeDebugOutput())
        lines.push_back(line.text);
    EXPECT_EQ(lines, expected);
}

} // namespace
} // namespace controlstest

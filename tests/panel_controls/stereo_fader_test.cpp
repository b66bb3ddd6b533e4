// The stereo fader as the panel creates it: 29 x 164 over a snapshot of the host background, thumbs
// 13 x 17 ("IDB_FADER_OFF" and "IDB_FADER_ON"), positions 0 .. 128: travel 147, zones below x 8, 8 to
// 19 and from 20.
#include "tests/panel_controls/controls_fixture.h"

#include "panel/controls/stereo_fader.h"
#include "platform/sim/clock.h"

namespace controlstest {
namespace {

using sim::desktop::Keys;

constexpr LONG kNone = -1, kLeft = 0, kBoth = 1, kRight = 2;

LRESULT Packed(LONG left, LONG right) {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(right) << 16) |
                                     (static_cast<std::uint32_t>(left) & 0xFFFF));
}

class FaderTest : public ControlsTest {
protected:
    // The meter's two bars, 145 rows from y 9 (the fader is 164 high), the left at x 12 and the right at
    // x 15: the top `dark` rows of each are black, the rest the lit bar's same rows.
    struct Bars {
        int leftDark, rightDark;
    };
    static void DrawBars(Image& e, Bars bars) {
        const Image peak = bitmap(u"IDB_PEAK");
        for (const auto& [x, dark] : {std::pair{12, bars.leftDark}, std::pair{15, bars.rightDark}}) {
            for (int y = 0; y < dark; ++y)
                for (int column = 0; column < peak.width; ++column)
                    e.pixels[std::size_t(9 + y) * e.width + x + column] = 0;
            blit(e, peak, x, 9 + dark, 0, dark, peak.width, peak.height - dark);
        }
    }
    // What the fader shows: the host background under it, the meter's bars, and the left thumb at x 0
    // and the right one at x 16 with their tops at the heights given, lit by the selection.
    static Image Expected(int leftTop, int rightTop, LONG selection, std::optional<Bars> bars = {}) {
        Image e = hostPart(kFaderAt, kFaderSize);
        if (bars)
            DrawBars(e, *bars);
        const Image off = bitmap(u"IDB_FADER_OFF"), on = bitmap(u"IDB_FADER_ON");
        blit(e, selection == kLeft || selection == kBoth ? on : off, 0, leftTop);
        blit(e, selection == kBoth || selection == kRight ? on : off, 16, rightTop);
        return e;
    }
    static void SetPositions(HWND fader, LONG left, LONG right) {
        send(fader, SBM_SETPOS, 0, MAKELPARAM(static_cast<DWORD>(left), static_cast<DWORD>(right)));
    }
    static Note Scroll(HWND fader, WPARAM wParam, LONG left, LONG right) {
        return {WM_VSCROLL, wParam, reinterpret_cast<LPARAM>(fader), Packed(left, right)};
    }
};

TEST_F(FaderTest, ItDrawsItsThumbsOverTheHostBackgroundAtThePositionsSet) {
    HWND fader = makeFader();
    ASSERT_NE(fader, nullptr);
    const sim::desktop::Window w = sim::desktop::window(fader).value();
    EXPECT_EQ(w.id, 0x101);
    EXPECT_EQ(w.clientRect.left, 100 + kFaderAt.x);
    EXPECT_EQ(w.clientRect.right - w.clientRect.left, kFaderSize.cx);
    EXPECT_EQ(w.clientRect.bottom - w.clientRect.top, kFaderSize.cy);
    EXPECT_EQ(send(fader, SBM_GETPOS), Packed(128, 128));
    EXPECT_EQ(difference(client(fader), Expected(0, 0, kNone)), "") << "both thumbs start at the top";

    struct Case {
        LONG left, right;
        int leftTop, rightTop;
    };
    const Case cases[] = {
        {64, 0, 74, 147},   {0, 128, 147, 0},
        {32, 96, 111, 37},  {-1, 64, 147, 74}, // stored as given, drawn at the end of the travel
        {-20, 300, 147, 0},
    };
    for (const Case& c : cases) {
        SetPositions(fader, c.left, c.right);
        EXPECT_EQ(send(fader, SBM_GETPOS), Packed(c.left, c.right)) << c.left << ", " << c.right;
        EXPECT_EQ(difference(client(fader), Expected(c.leftTop, c.rightTop, kNone)), "")
            << c.left << ", " << c.right;
    }
    EXPECT_EQ(send(fader, SBM_GETPOS) & 0xFFFF, 0xFFEC) << "a negative left position in the low word";
    EXPECT_TRUE(takeNotes().empty()) << "setting positions notifies nothing";

    // The second strip's fader: positions 0 .. 104, 52 in the middle.
    DestroyWindow(fader);
    HWND second = makeFader(0x102, 104);
    SetPositions(second, 52, 104);
    EXPECT_EQ(difference(client(second), Expected(74, 0, kNone)), "");
}

TEST_F(FaderTest, HoveringLightsTheThumbsOfThePointersZone) {
    HWND fader = makeFader();
    struct Case {
        int x;
        LONG selection;
    };
    const Case cases[] = {{5, kLeft}, {14, kBoth}, {25, kRight}, {7, kLeft},
                          {8, kBoth}, {19, kBoth}, {20, kRight}};
    for (const Case& c : cases) {
        ASSERT_TRUE(sim::desktop::moveTo(fader, c.x, 100));
        EXPECT_EQ(difference(client(fader), Expected(0, 0, c.selection)), "") << "x " << c.x;
    }
    EXPECT_EQ(sim::desktop::focus(), fader) << "hovering takes the keyboard focus";
    // Losing the focus puts the lights out.
    SetFocus(host());
    pump();
    EXPECT_EQ(difference(client(fader), Expected(0, 0, kNone)), "");
    EXPECT_TRUE(takeNotes().empty());
}

TEST_F(FaderTest, ADragMovesWhatIsLitAndTheReleaseSetsTheSideOfItsZone) {
    HWND fader = makeFader();
    ASSERT_TRUE(sim::desktop::press(fader, 5, 100)); // the left thumb lit
    takeNotes();
    // The pointer's height sets the value; crossing into the right zone still moves only the left thumb.
    struct Case {
        int x, y;
        LONG value;
    };
    const Case cases[] = {{5, 81, 64}, {5, 9, 127}, {14, 8, 128}, {25, 155, 0}, {25, 0, 128}};
    for (const Case& c : cases) {
        ASSERT_TRUE(sim::desktop::moveTo(fader, c.x, c.y));
        EXPECT_EQ(takeNotes(), std::vector<Note>{Scroll(fader, MK_LBUTTON, c.value, 128)}) << "y " << c.y;
    }
    EXPECT_EQ(difference(client(fader), Expected(0, 0, kLeft)), "")
        << "the fader does not draw a change itself";
    // The release (the pointer's last step moves the left thumb) sets the value by its own zone: the
    // right thumb here.
    ASSERT_TRUE(sim::desktop::release(fader, 25, 81));
    EXPECT_EQ(takeNotes(), (std::vector<Note>{Scroll(fader, MK_LBUTTON, 64, 128), Scroll(fader, 0, 64, 64)}));
    EXPECT_EQ(sim::desktop::capture(), nullptr);
    // Released beyond the fader under its capture: the end of the travel on the release's side.
    sim::clock::advance(1000); // no double click
    ASSERT_TRUE(sim::desktop::press(fader, 5, 100));
    ASSERT_TRUE(sim::desktop::release(fader, 5, 200));
    EXPECT_EQ(takeNotes().back(), Scroll(fader, 0, 0, 64));
    sim::clock::advance(1000);
    ASSERT_TRUE(sim::desktop::press(fader, 14, 100));
    ASSERT_TRUE(sim::desktop::release(fader, 14, -40));
    EXPECT_EQ(takeNotes().back(), Scroll(fader, 0, 128, 128));
}

TEST_F(FaderTest, OnlyItsOwnPressMovesItAndOnlyWithItsParentInFront) {
    HWND fader = makeFader();
    // A press on the host released over the fader; a hover with Shift or Ctrl held.
    ASSERT_TRUE(sim::desktop::press(host(), 10, 10));
    ASSERT_TRUE(sim::desktop::release(host(), kFaderAt.x + 14, kFaderAt.y + 81));
    ASSERT_TRUE(sim::desktop::moveTo(fader, 5, 81, Keys{.shift = true}));
    ASSERT_TRUE(sim::desktop::moveTo(fader, 25, 120, Keys{.control = true}));
    EXPECT_TRUE(takeNotes().empty());
    EXPECT_EQ(send(fader, SBM_GETPOS), Packed(128, 128));
    EXPECT_EQ(difference(client(fader), Expected(0, 0, kRight)), "") << "a hover with keys held only lights";

    // With another window in front the pointer neither lights nor moves a thumb.
    SetFocus(host());
    HWND other = CreateWindowExW(0, u"PanelHost", u"other", WS_POPUP, 600, 100, 50, 50, nullptr, nullptr,
                                 art(), nullptr);
    ShowWindow(other, SW_SHOWNORMAL);
    pump();
    ASSERT_EQ(sim::desktop::foreground(), other);
    ASSERT_TRUE(sim::desktop::moveTo(fader, 5, 81));
    ASSERT_TRUE(sim::desktop::moveTo(fader, 14, 60, Keys{.shift = true}));
    EXPECT_NE(sim::desktop::focus(), fader);
    EXPECT_EQ(difference(client(fader), Expected(0, 0, kNone)), "");
    EXPECT_TRUE(takeNotes().empty());
    EXPECT_EQ(send(fader, SBM_GETPOS), Packed(128, 128));
    DestroyWindow(other);
}

TEST_F(FaderTest, KeysMoveBothThumbsAndTheWheelTheThumbsOfThePointersSide) {
    HWND fader = makeFader();
    ASSERT_TRUE(sim::desktop::moveTo(fader, 14, 100)); // the fader has the focus
    SetPositions(fader, 128, 120);
    ASSERT_TRUE(sim::desktop::key(VK_UP));
    EXPECT_EQ(takeNotes(), std::vector<Note>{Scroll(fader, 0, 128, 121)});
    ASSERT_TRUE(sim::desktop::key(VK_DOWN));
    EXPECT_EQ(takeNotes(), std::vector<Note>{Scroll(fader, 0, 127, 120)});
    ASSERT_TRUE(sim::desktop::key('A'));
    EXPECT_EQ(takeNotes(), std::vector<Note>{Scroll(fader, 0, 127, 120)}) << "any other key notifies too";
    SetPositions(fader, 200, -5);
    ASSERT_TRUE(sim::desktop::key(VK_UP));
    EXPECT_EQ(takeNotes(), std::vector<Note>{Scroll(fader, 0, 128, 0)}) << "a key limits both positions";

    struct Case {
        HWND over; // the pointer's window and place
        int x;
        int notches;
        LONG step;
        LONG left, right;       // before
        LONG newLeft, newRight; // after
        WPARAM added;           // to the wheel's wParam
    };
    const Case cases[] = {
        {fader, 14, 1, 8, 64, 64, 72, 72, 3},     {fader, 14, -1, 8, 64, 64, 56, 56, 3},
        {fader, 5, 1, 8, 64, 64, 72, 64, 1},      {fader, 25, -1, 8, 64, 64, 64, 56, 2},
        {fader, 14, 1, 8, 124, 126, 128, 128, 3}, {fader, 14, 1, 2, 64, 64, 66, 66, 3},
        {host(), 10, 1, 8, 64, 64, 72, 64, 1}, // the pointer left of the fader: the left zone
    };
    for (const Case& c : cases) {
        setWheelStep(c.step);
        SetPositions(fader, c.left, c.right);
        SetFocus(fader);
        ASSERT_TRUE(sim::desktop::scroll(c.over, c.x, c.over == fader ? 100 : 10, c.notches));
        const WPARAM wheel = MAKEWPARAM(0, static_cast<WORD>(WHEEL_DELTA * c.notches));
        EXPECT_EQ(takeNotes(), std::vector<Note>{Scroll(fader, wheel + c.added, c.newLeft, c.newRight)})
            << "x " << c.x << ", " << c.notches << " notch, step " << c.step;
    }
}

TEST_F(FaderTest, ADoubleClickIsPostedAndItsReleaseStillSetsTheValue) {
    HWND fader = makeFader();
    ASSERT_TRUE(sim::desktop::doubleClick(fader, 5, 81));
    const std::vector<Note> expected = {
        Scroll(fader, 0, 64, 128),
        {WM_LBUTTONDBLCLK, 0, reinterpret_cast<LPARAM>(fader), 0},
        Scroll(fader, 0, 64, 128),
    };
    EXPECT_EQ(takeNotes(), expected);
}

TEST_F(FaderTest, ItsMeterBarsGrowFromTheBottomAndDrawAtOnce) {
    HWND fader = makeFader(0x103, 128, u"IDB_PEAK");
    // Wholly lit from the creation, under the thumbs.
    EXPECT_EQ(difference(client(fader), Expected(0, 0, kNone, Bars{0, 0})), "");
    // A new level draws the bars at once, over the thumbs: 50 % leaves 73 of 145 rows dark, 25 % 109.
    send(fader, WM_CTRL_SETMETER, 0, MAKELPARAM(50, 25));
    Image drawn = Expected(0, 0, kNone, Bars{0, 0});
    DrawBars(drawn, Bars{73, 109});
    EXPECT_EQ(difference(client(fader), drawn), "");
    // The next paint composes the background, the bars and the thumbs.
    SetPositions(fader, 64, 0);
    EXPECT_EQ(difference(client(fader), Expected(74, 147, kNone, Bars{73, 109})), "");
    send(fader, WM_CTRL_SETMETER, 0, MAKELPARAM(0, 100));
    SetPositions(fader, 64, 0);
    EXPECT_EQ(difference(client(fader), Expected(74, 147, kNone, Bars{145, 0})), "");
}

} // namespace
} // namespace controlstest

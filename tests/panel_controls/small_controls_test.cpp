// The one-bar level meter, the text button and the toggle as the panel's strips create them.
#include "tests/panel_controls/controls_fixture.h"

#include "panel/controls/level_meter.h"
#include "panel/controls/text_button.h"
#include "panel/controls/toggle.h"
#include "platform/sim/clock.h"

namespace controlstest {
namespace {

// All three channels are equal, so the value reads the same as a COLORREF, with red in the low
// byte, and as an Image pixel, with red in the high byte.
constexpr COLORREF kLightGrey = 0xDBDBDB;

// ---- level meter -------------------------------------------------------------------------------------

class MeterTest : public ControlsTest {
protected:
    HWND makeMeter() {
        HWND meter = createPeakMono(art(), host(), 0x201, kMeterAt.x, kMeterAt.y, kMeterSize.cx,
                                    kMeterSize.cy, nullptr, u"IDB_PEAK");
        pump();
        return meter;
    }
    // The host background under the meter with the lit bar's lower `level` rows over it.
    static Image Expected(int level) {
        // Source and destination start at the same row, so the bar is cut off from above and never
        // shifted. Level 96 copies rows 49 to 144, level 145 the whole bar, and level 0 starts at
        // row 145 and copies nothing.
        Image e = hostPart(kMeterAt, kMeterSize);
        blit(e, bitmap(u"IDB_PEAK"), 0, 145 - level, 0, 145 - level);
        return e;
    }
    // Static because the timer callback is a lambda without captures, as SetTimer needs a plain
    // function pointer, and so can't reach the fixture object. Both values outlive a test, so a
    // test that uses them must set them first.
    static inline HWND ticking_ = nullptr;
    static inline LONG tickLevel_ = 0;
};

TEST_F(MeterTest, ItLightsTheLowerRowsOfItsLevel) {
    HWND meter = makeMeter();
    ASSERT_NE(meter, nullptr);
    EXPECT_EQ(difference(client(meter), Expected(96)), "") << "96 rows lit from the creation";
    // The order goes up and down, so rows must be cleared as well as lit. It has to end on 96,
    // because the repeat check below sends that level again.
    for (int level : {0, 145, 1, 144, 72, 96}) {
        send(meter, WM_CTRL_SETMETER, 0, level);
        EXPECT_EQ(difference(client(meter), Expected(level)), "") << "level " << level;
    }
    // The level it already has draws nothing (a mark drawn over it stays); a new one draws at once.
    HDC dc = GetDC(meter);
    // Row 10 lies above the 96 lit rows, which start at row 49, so a redraw would put the host
    // background over the mark. Level 140 lights from row 5 and covers it.
    SetPixel(dc, 4, 10, RGB(1, 2, 3));
    ReleaseDC(meter, dc);
    send(meter, WM_CTRL_SETMETER, 0, 96);
    // RGB(1, 2, 3) is 0x030201 as a COLORREF; the Image holds the same colour with red in the high
    // byte.
    EXPECT_EQ(client(meter).at(4, 10), 0x010203u);
    send(meter, WM_CTRL_SETMETER, 0, 140);
    EXPECT_EQ(difference(client(meter), Expected(140)), "");
    EXPECT_TRUE(takeNotes().empty());
}

TEST_F(MeterTest, ALevelThatFallsOnTheClockRedrawsAtEveryStep) {
    ticking_ = makeMeter();
    tickLevel_ = 145;
    send(ticking_, WM_CTRL_SETMETER, 0, tickLevel_);
    // The host lowers the level by 20 rows every 33 ms, as the panel's status poll would.
    const auto tick = [](HWND, UINT, UINT_PTR, DWORD) {
        tickLevel_ -= 20;
        SendMessageW(ticking_, WM_CTRL_SETMETER, 0, tickLevel_);
    };
    // A timer callback runs only when its WM_TIMER message is dispatched, so each step below needs
    // the clock moved by one full period and then a pump. The levels go from 145 to 125, 105 and
    // 85.
    ASSERT_NE(SetTimer(host(), 7, 33, tick), 0u);
    for (LONG expected : {125, 105, 85}) {
        sim::clock::advance(33);
        pump();
        EXPECT_EQ(difference(client(ticking_), Expected(expected)), "") << "at " << expected;
    }
    // Otherwise the callback would go on lowering the level and sending to the meter whenever
    // messages are dispatched. The loop uses EXPECT, so a failed comparison still gets here.
    KillTimer(host(), 7);
}

TEST_F(MeterTest, ANamedBackgroundIsTheCachesAndTheSnapshotTheMeters) {
    // Loaded before the count is taken, so that a meter naming the same bitmap must add none. The
    // count would otherwise include the cache's first load.
    HBITMAP named = loadBitmapCached(art(), u"IDB_FADER_ON");
    const std::size_t bitmaps = sim::gdi::live(process_).bitmaps;
    // The 50 x 50 passed here must give way to the bitmap's 13 x 17.
    HWND overNamed = createPeakMono(art(), host(), 0x202, 0, 0, 50, 50, u"IDB_FADER_ON", nullptr);
    EXPECT_EQ(sim::gdi::live(process_).bitmaps, bitmaps);
    const sim::desktop::Window w = sim::desktop::window(overNamed).value();
    EXPECT_EQ(w.clientRect.right - w.clientRect.left, 13) << "the background sets the size";
    EXPECT_EQ(w.clientRect.bottom - w.clientRect.top, 17);
    pump();
    EXPECT_EQ(difference(client(overNamed), bitmap(u"IDB_FADER_ON")), "") << "no lit bar: the background";
    HWND overHost = makeMeter();
    // The lit bar counts here because this is the first meter in the test to name it; an earlier
    // one would have put it in the baseline and left a difference of 1.
    EXPECT_EQ(sim::gdi::live(process_).bitmaps, bitmaps + 2) << "its snapshot, and the lit bar in the cache";
    DestroyWindow(overNamed);
    DestroyWindow(overHost);
    EXPECT_EQ(sim::gdi::live(process_).bitmaps, bitmaps + 1) << "the snapshot goes, the cache's bitmaps stay";
    EXPECT_TRUE(sim::gdi::bitmapPixels(named).has_value());
}

// ---- text button and toggle ---------------------------------------------------------------------------

class ButtonsTest : public ControlsTest {
protected:
    HWND makeText() {
        // The two states use the same two colours swapped: light grey on black unchecked, black on
        // light grey checked.
        HWND button = createTextBtn(art(), host(), 0x301, kTextAt.x, kTextAt.y, 40, 14, 0, kLightGrey,
                                    kLightGrey, 0, u"Mute");
        pump();
        return button;
    }
    HWND makeToggle() {
        HWND toggle = createToggle(art(), host(), 0x302, kToggleAt.x, kToggleAt.y, u"IDB_IN_MUTE_ON",
                                   u"IDB_IN_MUTE_OFF");
        pump();
        return toggle;
    }
    // The text button's picture: its fill, and the text in the library's font (Arial, 14 pixels) in the
    // text colour, centred on x 20 with its top at y 1.
    static Image ExpectedText(const std::u16string& text, COLORREF textColor, COLORREF fillColor) {
        HDC dc = CreateCompatibleDC(nullptr);
        // A new memory DC holds only a 1 x 1 monochrome bitmap, so a 32-bit one of the button's
        // size is selected. The 40 x 14 here must match makeText.
        HBITMAP picture = CreateBitmap(40, 14, 1, 32, nullptr);
        HGDIOBJ oldBitmap = SelectObject(dc, picture);
        HBRUSH fill = CreateSolidBrush(fillColor);
        const RECT all{0, 0, 40, 14};
        FillRect(dc, &all, fill);
        HFONT font = CreateFontW(14, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, u"Arial");
        HGDIOBJ oldFont = SelectObject(dc, font);
        // The default opaque mode would paint a background box behind the text, over the fill.
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, textColor);
        SetTextAlign(dc, TA_CENTER);
        TextOutW(dc, 20, 1, text.c_str(), static_cast<int>(text.size()));
        // GDI objects must be out of the DC before they are deleted, so the old ones go back
        // first.
        SelectObject(dc, oldFont);
        SelectObject(dc, oldBitmap);
        Image image = sim::gdi::bitmapPixels(picture).value();
        DeleteObject(font);
        DeleteObject(fill);
        DeleteObject(picture);
        DeleteDC(dc);
        return image;
    }
    static Note Click(HWND control) {
        return {WM_COMMAND, MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(control)), 1),
                reinterpret_cast<LPARAM>(control), 0};
    }
};

TEST_F(ButtonsTest, TheTextButtonShowsItsStatesTextInItsStatesColours) {
    HWND button = makeText();
    ASSERT_NE(button, nullptr);
    const std::u16string tooLong(70, u'8');
    struct Step {
        UINT message;
        WPARAM wParam;
        const char16_t* text; // WM_SETTEXT
        std::u16string shown;
        bool checked;
    };
    // Each step starts from the state the one before left, so the order matters: "-3.0" is set
    // while checked, stays hidden behind "Mute", and appears only when the next step unchecks the
    // button.
    const Step steps[] = {
        {WM_NULL, 0, nullptr, u"Mute", false},
        {WM_SETTEXT, 0, u"-12.5", u"-12.5", false},
        {BM_SETCHECK, 1, nullptr, u"Mute", true},
        {BM_SETCHECK, 2, nullptr, u"Mute", true}, // neither 0 nor 1: no change
        {WM_SETTEXT, 0, u"-3.0", u"Mute", true},  // the checked text stays the creator's
        {BM_SETCHECK, 0, nullptr, u"-3.0", false},
        {WM_SETTEXT, 0, tooLong.c_str(), tooLong.substr(0, 63), false},
    };
    for (const Step& s : steps) {
        if (s.message != WM_NULL)
            send(button, s.message, s.wParam, reinterpret_cast<LPARAM>(s.text));
        const Image expected =
            s.checked ? ExpectedText(s.shown, 0, kLightGrey) : ExpectedText(s.shown, kLightGrey, 0);
        EXPECT_EQ(difference(client(button), expected), "") << "step " << std::distance(steps, &s);
        EXPECT_EQ(send(button, BM_GETCHECK), s.checked ? 1 : 0);
    }
    // The text is there: some pixels are neither fill.
    send(button, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"-12.5"));
    // The comparisons above would also pass if both sides drew no text at all. The last step left
    // the button unchecked, so its fill is 0 and every other value belongs to the text.
    const Image shown = client(button);
    EXPECT_GT(std::count_if(shown.pixels.begin(), shown.pixels.end(), [](std::uint32_t p) { return p != 0; }),
              10);
}

TEST_F(ButtonsTest, AClickPostsCodeOneTheToggleFlipsItsStateButDrawsItOnlyWhenTold) {
    HWND text = makeText(), toggle = makeToggle();
    ASSERT_NE(toggle, nullptr);
    const Image on = bitmap(u"IDB_IN_MUTE_ON"), off = bitmap(u"IDB_IN_MUTE_OFF");
    EXPECT_EQ(difference(client(toggle), off), "") << "the checked image's size, the unchecked image";
    const Image textBefore = client(text);

    ASSERT_TRUE(sim::desktop::moveTo(toggle, 5, 5));
    EXPECT_TRUE(takeNotes().empty()) << "hovering does nothing";
    ASSERT_TRUE(sim::desktop::click(toggle, 5, 5));
    EXPECT_EQ(takeNotes(), std::vector<Note>{Click(toggle)});
    EXPECT_EQ(send(toggle, BM_GETCHECK), 1) << "the new state at once";
    EXPECT_EQ(difference(client(toggle), off), "") << "the old image until the parent sets the state";
    // The click has already made the state 1, so this sets the value the toggle holds. It must
    // still redraw: skipping a repeat, as the level meter does, would leave the old image.
    send(toggle, BM_SETCHECK, 1);
    EXPECT_EQ(difference(client(toggle), on), "");
    send(toggle, BM_SETCHECK, 2);
    EXPECT_EQ(send(toggle, BM_GETCHECK), 1);
    EXPECT_EQ(difference(client(toggle), on), "");

    ASSERT_TRUE(sim::desktop::click(text, 20, 7));
    EXPECT_EQ(takeNotes(), std::vector<Note>{Click(text)});
    EXPECT_EQ(send(text, BM_GETCHECK), 0) << "the text button keeps its state";
    EXPECT_EQ(difference(client(text), textBefore), "");

    // Without double clicks in their class, a double click is two clicks.
    ASSERT_TRUE(sim::desktop::doubleClick(toggle, 5, 5));
    // The second press arrives as an ordinary button-down, so the state flips twice, from 1 to 0
    // and back to 1.
    EXPECT_EQ(takeNotes(), (std::vector<Note>{Click(toggle), Click(toggle)}));
    EXPECT_EQ(send(toggle, BM_GETCHECK), 1);
    // A press that began on the toggle still clicks when released elsewhere (it holds the capture).
    ASSERT_TRUE(sim::desktop::press(toggle, 5, 5));
    ASSERT_TRUE(sim::desktop::release(toggle, 100, -100));
    EXPECT_EQ(takeNotes(), std::vector<Note>{Click(toggle)});
    EXPECT_EQ(send(toggle, BM_GETCHECK), 0);
}

TEST_F(ButtonsTest, APressThatBeganElsewhereIsNoClick) {
    HWND text = makeText(), toggle = makeToggle();
    for (HWND button : {text, toggle}) {
        const RECT at = sim::desktop::window(button)->clientRect;
        ASSERT_TRUE(sim::desktop::press(host(), 10, 10));
        // Window rectangles are in screen coordinates and the host's client area starts at (100,
        // 100), so this point is 3 pixels inside the button, given in the host's coordinates.
        ASSERT_TRUE(sim::desktop::release(host(), at.left - 100 + 3, at.top - 100 + 3));
        EXPECT_TRUE(takeNotes().empty());
        EXPECT_EQ(send(button, BM_GETCHECK), 0);
    }
}

} // namespace
} // namespace controlstest

namespace controlstest {
namespace {

// A channel strip as the panel lays it out, written as a picture to look at (output/strip.png): every
// control shows over the host at its place.
TEST_F(ButtonsTest, AStripOfControlsShowsOverTheHostAtItsPlaces) {
    HWND fader = makeFader();
    // Made directly because makeMeter belongs to the other fixture and has a fixed place; the
    // second meter stands 43 pixels to the right under its own id.
    HWND left = createPeakMono(art(), host(), 0x201, kMeterAt.x, kMeterAt.y, 9, 145, nullptr, u"IDB_PEAK");
    HWND right =
        createPeakMono(art(), host(), 0x202, kMeterAt.x + 43, kMeterAt.y, 9, 145, nullptr, u"IDB_PEAK");
    HWND text = makeText(), toggle = makeToggle();
    send(left, WM_CTRL_SETMETER, 0, 120);
    send(right, WM_CTRL_SETMETER, 0, 40);
    send(text, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"-6.0"));
    send(fader, SBM_SETPOS, 0, MAKELPARAM(96, 64));
    ASSERT_TRUE(sim::desktop::moveTo(fader, 14, 100));
    std::string error;
    EXPECT_TRUE(sim::desktop::writeWindowPng(host(), CONTROLS_TEST_OUTPUT_DIR "/strip.png", &error)) << error;
    const Image all = client(host());
    for (HWND control : {fader, left, right, text, toggle}) {
        const RECT at = sim::desktop::window(control)->clientRect;
        Image part{at.right - at.left, at.bottom - at.top, {}};
        // The pixel buffer must have its full size before blit writes into it, as the Image is
        // built with an empty one.
        part.pixels.resize(std::size_t(part.width) * part.height);
        // Cuts the control's rectangle out of the host's picture, less the host's screen origin,
        // so that it can be compared with the control's own pixels.
        blit(part, all, 0, 0, at.left - 100, at.top - 100);
        EXPECT_EQ(difference(part, client(control)), "") << sim::desktop::window(control)->className;
    }
}

} // namespace
} // namespace controlstest

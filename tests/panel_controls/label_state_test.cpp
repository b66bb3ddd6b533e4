// The label, the three- and four-state image buttons, the bitmap text button and the digit display.
#include "tests/panel_controls/controls_fixture.h"

#include "panel/controls/digit_display.h"
#include "panel/controls/label.h"
#include "panel/controls/state_buttons.h"
#include "panel/controls/text_button_bmp.h"

namespace controlstest {
namespace {

// A COLORREF keeps red in its lowest byte: 0x989796 is red 0x96, green 0x97 and blue 0x98. Pixel
// turns it into 0x969798 for comparison with a picture.
constexpr COLORREF kGrey = 0x989796, kNearBlack = 0x1A1816;

class LabelStateTest : public ControlsTest {
protected:
    // Builds the note HostProcedure would store, with the control's ID in the low word and the
    // code in the high word. ID 0x405 with code 1 gives wParam 0x10405. The last field is 0
    // because only scroll messages carry positions.
    static Note Command(HWND control, WORD code) {
        return {WM_COMMAND, MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(control)), code),
                reinterpret_cast<LPARAM>(control), 0};
    }
};

TEST_F(LabelStateTest, TheLabelShowsItsTextCentredAtTheTopOfItsColour) {
    // Declared outside the loop because a Step keeps only a pointer to it.
    const std::u16string tooLong(70, u'7');
    HWND label = createSmallText(art(), host(), 0x401, 70, 34, 20, 23, kGrey, kNearBlack, u"3");
    ASSERT_NE(label, nullptr);
    pump();
    struct Step {
        const char16_t* set; // WM_SETTEXT, or null
        std::u16string shown;
    };
    // All steps use the same label, so each also proves that the text before it was erased: after
    // "12" the empty text must leave the bare background. Of the 70 units only the first 63 are
    // shown.
    for (const Step& s : {Step{nullptr, u"3"}, Step{u"12", u"12"}, Step{u"", u""},
                          Step{tooLong.c_str(), tooLong.substr(0, 63)}}) {
        if (s.set != nullptr) {
            EXPECT_EQ(send(label, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(s.set)), 0);
        }
        // Centre 10 is half the label's width of 20.
        EXPECT_EQ(difference(client(label), WithLabelText(Filled(20, 23, kNearBlack), s.shown, kGrey, 10, 0)),
                  "")
            << "text of " << s.shown.size() << " units";
    }
    // The comparisons above would also pass if neither side drew any text, so this one counts
    // pixels that differ from the background.
    send(label, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"8"));
    const Image shown = client(label);
    EXPECT_GT(std::count_if(shown.pixels.begin(), shown.pixels.end(),
                            [](std::uint32_t p) { return p != Pixel(kNearBlack); }),
              5)
        << "the text is drawn";
    // The label takes a click without telling its parent.
    ASSERT_TRUE(sim::desktop::click(label, 5, 5));
    EXPECT_TRUE(takeNotes().empty());
}

// The two kinds number their images differently. The four-state one shows image n for state n,
// counted from 0, while the three-state one shows the first image for state 1, the second for 2
// and the third for 0.
TEST_F(LabelStateTest, TheStateButtonsShowTheImageOfTheirStateWithinTheirImages) {
    HWND three = createState3(art(), host(), 0x402, 10, 10, u"ST_A", u"ST_B", u"ST_C");
    HWND four = createState4(art(), host(), 0x403, 40, 10, u"ST_A", u"ST_B", u"ST_C", u"ST_D", 7);
    HWND fourAt2 = createState4(art(), host(), 0x404, 70, 10, u"ST_A", u"ST_B", u"ST_C", u"ST_D", 2);
    ASSERT_NE(three, nullptr);
    pump();
    // createState3 is given a position but no size, so the width of 24 is the library's own doing.
    EXPECT_EQ(sim::desktop::window(three)->clientRect.right - sim::desktop::window(three)->clientRect.left,
              24);
    EXPECT_EQ(send(three, BM_GETCHECK), 0);
    EXPECT_EQ(difference(client(three), bitmap(u"ST_C")), "") << "state 0 shows the third image";
    EXPECT_EQ(send(four, BM_GETCHECK), 3) << "an initial state above 3 is 3";
    EXPECT_EQ(difference(client(four), bitmap(u"ST_D")), "");
    EXPECT_EQ(send(fourAt2, BM_GETCHECK), 2);
    EXPECT_EQ(difference(client(fourAt2), bitmap(u"ST_C")), "");

    struct Case {
        WPARAM set;
        LRESULT three, four; // the states that follow
        const char16_t *threeShows, *fourShows;
    };
    // Values past the last state end at it, 2 for one button and 3 for the other. The last row
    // exceeds 32 bits: cut down to its low half it would be 1, so the results 2 and 3 show that
    // the whole WPARAM is compared.
    const Case cases[] = {
        {1, 1, 1, u"ST_A", u"ST_B"},
        {2, 2, 2, u"ST_B", u"ST_C"},
        {0, 0, 0, u"ST_C", u"ST_A"},
        {3, 2, 3, u"ST_B", u"ST_D"},
        {static_cast<WPARAM>(-1), 2, 3, u"ST_B", u"ST_D"}, // negative, taken as unsigned
        {0x100000001, 2, 3, u"ST_B", u"ST_D"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send(three, BM_SETCHECK, c.set), 0);
        EXPECT_EQ(send(four, BM_SETCHECK, c.set), 0);
        EXPECT_EQ(send(three, BM_GETCHECK), c.three) << "set " << c.set;
        EXPECT_EQ(send(four, BM_GETCHECK), c.four) << "set " << c.set;
        EXPECT_EQ(difference(client(three), bitmap(c.threeShows)), "") << "set " << c.set;
        EXPECT_EQ(difference(client(four), bitmap(c.fourShows)), "") << "set " << c.set;
    }
    EXPECT_EQ(send(three, WM_GETDLGCODE), DLGC_WANTALLKEYS);
}

// The press alone sends the command and takes focus and capture; the release only gives the
// capture back. The button does not change its own state, which stays 0 until a parent sends
// BM_SETCHECK. The four-state control does none of this.
TEST_F(LabelStateTest, TheThreeStateButtonNotifiesOnThePressAndTheIndicatorIgnoresTheMouse) {
    HWND three = createState3(art(), host(), 0x402, 10, 10, u"ST_A", u"ST_B", u"ST_C");
    HWND four = createState4(art(), host(), 0x403, 40, 10, u"ST_A", u"ST_B", u"ST_C", u"ST_D", 1);
    pump();
    ASSERT_TRUE(sim::desktop::press(three, 5, 5));
    EXPECT_EQ(takeNotes(), std::vector<Note>{Command(three, 0)}) << "code 0 as the button goes down";
    EXPECT_EQ(sim::desktop::capture(), three);
    EXPECT_EQ(sim::desktop::focus(), three);
    ASSERT_TRUE(sim::desktop::release(three, 5, 5));
    EXPECT_TRUE(takeNotes().empty()) << "nothing as it comes up";
    EXPECT_EQ(sim::desktop::capture(), nullptr);
    EXPECT_EQ(send(three, BM_GETCHECK), 0) << "the parent sets the state";
    ASSERT_TRUE(sim::desktop::click(four, 5, 5));
    EXPECT_TRUE(takeNotes().empty());
    EXPECT_EQ(send(four, BM_GETCHECK), 1);
    EXPECT_EQ(sim::desktop::capture(), nullptr);
}

TEST_F(LabelStateTest, TheBitmapTextButtonDrawsItsStatesTextOverTheHostAndClicksOnTheRelease) {
    constexpr POINT at{40, 231};
    HWND button =
        createTextBtnBmp(art(), host(), 0x405, at.x, at.y, 40, 14, RGB(255, 60, 60), kGrey, u"Mute");
    ASSERT_NE(button, nullptr);
    pump();
    // The button has no background colour of its own, so the expected picture starts from the
    // host's pixels beneath it.
    const Image under = hostPart(at, {40, 14});
    struct Step {
        UINT message;
        WPARAM wParam;
        const char16_t* text;
        std::u16string shown;
        bool checked;
    };
    // The rows build on each other. "Solo" replaces the unchecked text only, so checking brings
    // back "Mute" and unchecking shows "Solo" again. A check value of 5 counts as checked and is
    // read back as 1.
    const Step steps[] = {
        {WM_NULL, 0, nullptr, u"Mute", false},    {WM_SETTEXT, 0, u"Solo", u"Solo", false},
        {BM_SETCHECK, 1, nullptr, u"Mute", true}, // the checked text stays the creator's
        {BM_SETCHECK, 5, nullptr, u"Mute", true}, {BM_SETCHECK, 0, nullptr, u"Solo", false},
    };
    for (const Step& s : steps) {
        // The WM_NULL row sends nothing and checks the button as it was created.
        if (s.message != WM_NULL)
            send(button, s.message, s.wParam, reinterpret_cast<LPARAM>(s.text));
        // Centre 20 is half of the 40 pixel width, and the text starts one row below the top.
        const Image expected = WithLabelText(under, s.shown, s.checked ? RGB(255, 60, 60) : kGrey, 20, 1);
        EXPECT_EQ(difference(client(button), expected), "") << "step " << std::distance(steps, &s);
        EXPECT_EQ(send(button, BM_GETCHECK), s.checked ? 1 : 0);
    }
    // The click comes with the release, and only after a press on the button itself.
    ASSERT_TRUE(sim::desktop::press(button, 20, 7));
    EXPECT_TRUE(takeNotes().empty());
    EXPECT_EQ(sim::desktop::focus(), button);
    ASSERT_TRUE(sim::desktop::release(button, 20, 7));
    // The code is 1 here, where the three-state button sends 0.
    EXPECT_EQ(takeNotes(), std::vector<Note>{Command(button, 1)});
    // This press lands on the host, so the release over the button completes no click.
    ASSERT_TRUE(sim::desktop::press(host(), 5, 5));
    ASSERT_TRUE(sim::desktop::release(button, 20, 7));
    EXPECT_TRUE(takeNotes().empty());
    // Clicking has not checked the button; as with the three-state one, that is left to
    // BM_SETCHECK.
    EXPECT_EQ(send(button, BM_GETCHECK), 0);
    // Its snapshot is its own: destroying it leaves no bitmap behind (the fixture checks).
    const std::size_t bitmaps = sim::gdi::live(process_).bitmaps;
    DestroyWindow(button);
    // Exactly one bitmap goes. A larger drop would mean that the button had also deleted one it
    // shares with others.
    EXPECT_EQ(sim::gdi::live(process_).bitmaps, bitmaps - 1);
}

// The display runs from 0 to 59 and wraps by going to the opposite end: 60 shows 00 and -1 shows
// 59. Values below ten get a leading zero.
TEST_F(LabelStateTest, TheDigitDisplayWrapsItsValueAndShowsTwoDigits) {
    HWND display = createDigitEx(art(), host(), 0x406, 20, 20, 40, 24, RGB(255, 210, 80), kNearBlack, 59, 0);
    ASSERT_NE(display, nullptr);
    pump();
    // What "text" looks like: the display's font (Arial, bold, as high as the display), centred both ways.
    const auto expected = [](const std::u16string& text) {
        // Draws into a picture of the display's size and deletes its font again, so the font
        // counts further down are not disturbed.
        return Drawn(Filled(40, 24, kNearBlack), [&](HDC dc) {
            HFONT font = CreateFontW(24, 0, 0, 0, FW_BOLD, 0, 0, 0, ANSI_CHARSET, 0, 0, ANTIALIASED_QUALITY,
                                     0x10, u"Arial");
            HGDIOBJ old = SelectObject(dc, font);
            SetBkMode(dc, TRANSPARENT);
            SetTextColor(dc, RGB(255, 210, 80));
            RECT all{0, 0, 40, 24};
            DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &all,
                      DT_SINGLELINE | DT_CENTER | DT_VCENTER);
            SelectObject(dc, old);
            DeleteObject(font);
        });
    };
    EXPECT_EQ(difference(client(display), expected(u"00")), "");
    struct Case {
        WPARAM set;
        LRESULT value;
        const char16_t* shown;
    };
    // 0xFFFFFFFF is a large positive number in a 64-bit WPARAM, yet it gives 59 as -1 does, not 0
    // as 60 does. The display therefore reads the low 32 bits as a signed value, unlike the state
    // buttons, which compare the whole word.
    for (const Case& c : {Case{7, 7, u"07"}, Case{static_cast<WPARAM>(-1), 59, u"59"}, Case{60, 0, u"00"},
                          Case{59, 59, u"59"}, Case{10, 10, u"10"}, Case{0xFFFFFFFF, 59, u"59"}}) {
        // The answer is 0 each time, whereas a standard scroll bar returns its previous position.
        EXPECT_EQ(send(display, SBM_SETPOS, c.set), 0);
        EXPECT_EQ(send(display, SBM_GETPOS), c.value) << "set " << c.set;
        EXPECT_EQ(difference(client(display), expected(c.shown)), "") << "set " << c.set;
    }
    // A 1 tells the system that the background is taken care of, so it is not erased separately
    // before the paint.
    EXPECT_EQ(send(display, WM_ERASEBKGND), 1);
    EXPECT_EQ(send(display, WM_GETDLGCODE), DLGC_WANTALLKEYS);
    // A font handed over replaces the one the display made, which goes; the display owns the new one.
    const std::size_t fonts = sim::gdi::live(process_).fonts;
    HFONT small = CreateFontW(10, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, u"Arial");
    send(display, WM_SETFONT, reinterpret_cast<WPARAM>(small));
    // The count was taken before the new font was made, so one font added and one deleted leave it
    // the same.
    EXPECT_EQ(sim::gdi::live(process_).fonts, fonts);
    DestroyWindow(display);
    // The new font goes with the window, so the test must not delete it itself.
    EXPECT_EQ(sim::gdi::live(process_).fonts, fonts - 1);
}

} // namespace
} // namespace controlstest

// The vertical slider, the knob, the value ring and the two-bar meter.
#include "tests/panel_controls/controls_fixture.h"

#include "panel/controls/knob.h"
#include "panel/controls/peak_meter.h"
#include "panel/controls/slider.h"
#include "panel/controls/value_ring.h"

namespace controlstest {
namespace {

using sim::desktop::Keys;

constexpr std::uint32_t kKey = 0xFF00FF; // the thumbs' transparent colour

class SlidersTest : public ControlsTest {
protected:
    static Note Scroll(HWND control, UINT message, WPARAM wParam, LRESULT position) {
        return {message, wParam, reinterpret_cast<LPARAM>(control), position};
    }
    // Draws from over into, leaving its key-coloured pixels out.
    static void Over(Image& into, const Image& from, int x, int y) {
        for (int row = 0; row < from.height; ++row)
            for (int column = 0; column < from.width; ++column)
                if (from.at(column, row) != kKey && x + column < into.width && y + row < into.height)
                    into.pixels[std::size_t(y + row) * into.width + x + column] = from.at(column, row);
    }
};

// ---- slider ------------------------------------------------------------------------------------------

class SliderTest : public SlidersTest {
protected:
    HWND makeSlider(LPCWSTR background = u"VS_BACK", int x = 100) {
        HWND slider =
            createVS(art(), host(), 0x501, x, 60, 20, 100, 0, 100, background, u"VS_THUMB", u"VS_THUMB_LIT");
        pump();
        return slider;
    }
    // The slider over under with its thumb's top at top.
    static Image Expected(Image under, int top, bool lit) {
        Over(under, bitmap(lit ? u"VS_THUMB_LIT" : u"VS_THUMB"), 3, top);
        return under;
    }
    static Note Drag(HWND slider, LRESULT position) {
        return Scroll(slider, WM_VSCROLL, MAKEWPARAM(5, position), position);
    }
};

TEST_F(SliderTest, TheThumbsCentreFollowsAPressedPointer) {
    HWND slider = makeSlider();
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(difference(client(slider), Expected(bitmap(u"VS_BACK"), 90, false)), "")
        << "position 0, at the bottom";
    ASSERT_TRUE(sim::desktop::press(slider, 10, 50));
    EXPECT_EQ(sim::desktop::focus(), slider);
    struct Case {
        int y;
        LRESULT position;
    };
    for (const Case& c : {Case{5, 100}, Case{50, 50}, Case{95, 0}, Case{0, 100}, Case{30, 72}}) {
        ASSERT_TRUE(sim::desktop::moveTo(slider, 10, c.y, Keys{}));
        EXPECT_EQ(takeNotes(), std::vector<Note>{Drag(slider, c.position)}) << "at y " << c.y;
    }
    // Outside the slider (read unsigned: above it too) a drag is ignored.
    ASSERT_TRUE(sim::desktop::moveTo(slider, 10, -5));
    ASSERT_TRUE(sim::desktop::moveTo(slider, 10, 140));
    ASSERT_TRUE(sim::desktop::moveTo(slider, 25, 50));
    EXPECT_TRUE(takeNotes().empty());
    // The release sets the value under the pointer, inside or not, and posts 0.
    ASSERT_TRUE(sim::desktop::release(slider, 10, -30));
    EXPECT_EQ(takeNotes(), std::vector<Note>{Scroll(slider, WM_VSCROLL, 0, 100)});
    EXPECT_EQ(sim::desktop::capture(), nullptr);
    // Nothing was drawn: the parent shows a value with SBM_SETPOS, which takes any value.
    EXPECT_EQ(difference(client(slider), Expected(bitmap(u"VS_BACK"), 90, true)), "");
    struct Shown {
        WPARAM set;
        int top;
    };
    for (const Shown& s :
         {Shown{50, 45}, Shown{100, 0}, Shown{0, 90}, Shown{250, 0}, Shown{static_cast<WPARAM>(-40), 90}}) {
        send(slider, SBM_SETPOS, s.set);
        EXPECT_EQ(send(slider, SBM_GETPOS), static_cast<LRESULT>(static_cast<LONG>(s.set)));
        EXPECT_EQ(difference(client(slider), Expected(bitmap(u"VS_BACK"), s.top, true)), "")
            << "position " << s.set;
    }
    EXPECT_TRUE(takeNotes().empty());
}

TEST_F(SliderTest, KeysAndTheWheelPostTheFinalCodeAndAPressElsewhereMovesNothing) {
    HWND slider = makeSlider();
    ASSERT_TRUE(sim::desktop::moveTo(slider, 10, 50)); // passing takes the focus
    EXPECT_EQ(sim::desktop::focus(), slider);
    struct Step {
        std::uint32_t key; // or 0 for the wheel
        int notches;
        LRESULT position;
    };
    // Position 0 at the creation: the first change limits it.
    setWheelStep(8);
    for (const Step& s : {Step{VK_UP, 0, 1}, Step{VK_UP, 0, 2}, Step{VK_DOWN, 0, 1}, Step{0, 1, 9},
                          Step{0, -1, 1}, Step{0, -1, 0}, Step{VK_DOWN, 0, 0}}) {
        if (s.key != 0) {
            ASSERT_TRUE(sim::desktop::key(s.key));
        } else {
            ASSERT_TRUE(sim::desktop::scroll(slider, 10, 50, s.notches));
        }
        EXPECT_EQ(takeNotes(), std::vector<Note>{Scroll(slider, WM_VSCROLL, 4, s.position)})
            << "key " << s.key << " notches " << s.notches;
    }
    ASSERT_TRUE(sim::desktop::key('A'));
    EXPECT_TRUE(takeNotes().empty()) << "other keys do nothing";
    // A press on the host released over the slider, and a hover with Shift held, change nothing.
    send(slider, SBM_SETPOS, 40);
    ASSERT_TRUE(sim::desktop::press(host(), 5, 5));
    ASSERT_TRUE(sim::desktop::release(host(), 110, 70));
    ASSERT_TRUE(sim::desktop::moveTo(slider, 10, 20, Keys{.shift = true}));
    EXPECT_TRUE(takeNotes().empty());
    EXPECT_EQ(send(slider, SBM_GETPOS), 40);
    // A double click goes to the parent; its second release sets the value.
    ASSERT_TRUE(sim::desktop::doubleClick(slider, 10, 50));
    const std::vector<Note> notes = takeNotes();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back(), Scroll(slider, WM_VSCROLL, 0, 50));
    EXPECT_EQ(std::count(notes.begin(), notes.end(),
                         Note{WM_LBUTTONDBLCLK, 0, reinterpret_cast<LPARAM>(slider), 0}),
              1);
}

TEST_F(SliderTest, TheFillShowsBelowTheThumbOverTheHostAndTheFocusLightsTheThumb) {
    HWND slider = createVSOverHost(art(), host(), 0x502, 100, 60, 20, 100, 0, 100, u"VS_FILL", u"VS_THUMB",
                                   u"VS_THUMB_LIT");
    HWND plain = makeSlider(nullptr, 130);
    pump();
    send(slider, SBM_SETPOS, 50);
    send(plain, SBM_SETPOS, 50);
    Image filled = hostPart({100, 60}, {20, 100});
    blit(filled, bitmap(u"VS_FILL"), 0, 45, 0, 45);
    SetFocus(plain);
    pump();
    EXPECT_EQ(difference(client(slider), Expected(filled, 45, false)), "");
    EXPECT_EQ(difference(client(plain), Expected(hostPart({130, 60}, {20, 100}), 45, true)), "") << "no fill";
    SetFocus(slider);
    pump();
    EXPECT_EQ(difference(client(slider), Expected(filled, 45, true)), "");
    EXPECT_EQ(difference(client(plain), Expected(hostPart({130, 60}, {20, 100}), 45, false)), "");
    // The snapshots are the sliders' own (the fixture checks none is left).
    const std::size_t bitmaps = sim::gdi::live(process_).bitmaps;
    DestroyWindow(slider);
    DestroyWindow(plain);
    EXPECT_EQ(sim::gdi::live(process_).bitmaps, bitmaps - 2);
}

// ---- knob --------------------------------------------------------------------------------------------

class KnobTest : public SlidersTest {
protected:
    HWND makeKnob() {
        HWND knob =
            createKnob(art(), host(), 0x503, 30, 30, 100, 12, u"KNOB_BACK", u"KNOB_DOT_LIT", u"KNOB_DOT");
        pump();
        return knob;
    }
    static Image Expected(POINT at, bool lit) {
        Image e = bitmap(u"KNOB_BACK");
        blit(e, bitmap(lit ? u"KNOB_DOT_LIT" : u"KNOB_DOT"), at.x, at.y);
        return e;
    }
    static Note Turn(HWND knob, WORD code, LRESULT position) {
        return Scroll(knob, WM_HSCROLL, MAKEWPARAM(code, position), position);
    }
};

TEST_F(KnobTest, TheIndicatorTravelsOnItsCircleWithThePosition) {
    HWND knob = makeKnob();
    ASSERT_NE(knob, nullptr);
    EXPECT_EQ(difference(client(knob), Expected({9, 24}, false)), "") << "at -2.3 radians";
    struct Case {
        WPARAM set;
        POINT at;
    };
    for (const Case& c : {Case{50, {17, 5}}, Case{100, {25, 24}}, Case{0, {9, 24}}, Case{25, {7, 13}}}) {
        send(knob, SBM_SETPOS, c.set);
        EXPECT_EQ(send(knob, SBM_GETPOS), static_cast<LRESULT>(c.set));
        EXPECT_EQ(difference(client(knob), Expected(c.at, false)), "") << "position " << c.set;
    }
    EXPECT_TRUE(takeNotes().empty());
}

TEST_F(KnobTest, DraggingKeysAndTheWheelTurnItAndTellTheParent) {
    HWND knob = makeKnob();
    setWheelStep(8);
    // Ten pixels up turn it 0.5 radians clockwise: from -2.3 to -1.8, position 10.
    ASSERT_TRUE(sim::desktop::press(knob, 20, 30));
    ASSERT_TRUE(sim::desktop::moveTo(knob, 20, 25));
    ASSERT_TRUE(sim::desktop::moveTo(knob, 20, 20));
    ASSERT_TRUE(sim::desktop::release(knob, 20, 20));
    // (The release moves the pointer to its place first: a step of no pixels, told all the same.)
    EXPECT_EQ(takeNotes(), (std::vector<Note>{Turn(knob, 5, 5), Turn(knob, 5, 10), Turn(knob, 5, 10)}));
    // Down past the end stops at -2.3.
    ASSERT_TRUE(sim::desktop::press(knob, 20, 20));
    ASSERT_TRUE(sim::desktop::moveTo(knob, 20, 200));
    ASSERT_TRUE(sim::desktop::release(knob, 20, 200));
    EXPECT_EQ(takeNotes(), (std::vector<Note>{Turn(knob, 5, 0), Turn(knob, 5, 0)}));
    SetFocus(knob);
    pump();
    EXPECT_EQ(difference(client(knob), Expected({9, 24}, true)), "") << "the focus lights the indicator";
    // An up arrow turns it by 8 x 0.1 radians: -1.5, position 17; any other key only tells.
    ASSERT_TRUE(sim::desktop::key(VK_UP));
    ASSERT_TRUE(sim::desktop::key('A'));
    ASSERT_TRUE(sim::desktop::key(VK_DOWN));
    ASSERT_TRUE(sim::desktop::scroll(knob, 20, 20, 1));
    EXPECT_EQ(takeNotes(),
              (std::vector<Note>{Turn(knob, 4, 17), Turn(knob, 4, 17), Turn(knob, 4, 0), Turn(knob, 4, 17)}));
    // A hover with a key held and a press that began elsewhere turn nothing.
    ASSERT_TRUE(sim::desktop::moveTo(knob, 20, 20, Keys{.control = true}));
    ASSERT_TRUE(sim::desktop::moveTo(knob, 20, 5, Keys{.control = true}));
    ASSERT_TRUE(sim::desktop::press(host(), 5, 5));
    ASSERT_TRUE(sim::desktop::moveTo(host(), 50, 50));
    ASSERT_TRUE(sim::desktop::moveTo(host(), 50, 40));
    ASSERT_TRUE(sim::desktop::release(host(), 50, 40));
    EXPECT_TRUE(takeNotes().empty());
}

// ---- value ring --------------------------------------------------------------------------------------

class RingTest : public SlidersTest {
protected:
    HWND makeRing() {
        HWND ring = createRoundVS(art(), host(), 0x504, 40, 40, 50, 50, 0, 100, u"RING_ACTIVE", u"RING_BACK");
        pump();
        return ring;
    }
    // The picture with the marker cross (arms of 2 pixels, the far ends left out) at (x, y).
    static Image Expected(LPCWSTR face, int x, int y) {
        Image e = bitmap(face);
        for (const POINT p :
             {POINT{x, y}, POINT{x + 1, y}, POINT{x - 1, y}, POINT{x, y + 1}, POINT{x, y - 1}})
            e.pixels[std::size_t(p.y) * e.width + p.x] = 0;
        return e;
    }
};

TEST_F(RingTest, ThePointersAngleGivesTheValueOnTheArc) {
    HWND ring = makeRing();
    ASSERT_NE(ring, nullptr);
    send(ring, BM_SETCHECK, 1);
    EXPECT_EQ(send(ring, BM_GETCHECK), 1);
    struct Case {
        const char* where;
        POINT at;
        LRESULT value;
    };
    const Case cases[] = {
        {"straight above", {25, 5}, 50}, {"straight right", {45, 25}, 83},
        {"down left", {10, 40}, 0},      {"down right", {40, 40}, 100},
        {"straight left", {5, 25}, 16},  {"straight below: the gap", {25, 45}, 16},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(sim::desktop::click(ring, c.at.x, c.at.y));
        EXPECT_EQ(send(ring, SBM_GETPOS), c.value) << c.where;
    }
    takeNotes();
    // A drag tells each change with code 5 and the end with code 4; one without change tells nothing.
    ASSERT_TRUE(sim::desktop::press(ring, 25, 5));
    ASSERT_TRUE(sim::desktop::moveTo(ring, 45, 25));
    ASSERT_TRUE(sim::desktop::release(ring, 45, 25));
    const auto ringNote = [&](WORD code, LRESULT value) {
        return Scroll(ring, WM_VSCROLL, MAKEWPARAM(code, value), value);
    };
    EXPECT_EQ(takeNotes(), (std::vector<Note>{ringNote(5, 50), ringNote(5, 83), ringNote(4, 83)}));
    ASSERT_TRUE(sim::desktop::click(ring, 45, 25));
    EXPECT_TRUE(takeNotes().empty());
}

TEST_F(RingTest, TheMarkerStandsOnItsMappingAndTheRingTurnsByMouseOnlyWhenChecked) {
    HWND ring = makeRing();
    // Value 0 at 225 degrees, 50 at 359, 100 at 133 (radius 22 about (25, 25)).
    struct Case {
        WPARAM value;
        POINT marker;
    };
    for (const Case& c : {Case{0, {10, 40}}, Case{50, {25, 4}}, Case{100, {41, 40}}}) {
        send(ring, SBM_SETPOS, c.value);
        EXPECT_EQ(difference(client(ring), Expected(u"RING_BACK", c.marker.x, c.marker.y)), "") << c.value;
    }
    // Not checked: a press does nothing; keys and the wheel still turn it, redrawn at once.
    ASSERT_TRUE(sim::desktop::click(ring, 25, 5));
    EXPECT_EQ(send(ring, SBM_GETPOS), 100);
    EXPECT_TRUE(takeNotes().empty());
    SetFocus(ring);
    setWheelStep(8);
    ASSERT_TRUE(sim::desktop::key(VK_DOWN));
    ASSERT_TRUE(sim::desktop::scroll(ring, 25, 25, -1));
    EXPECT_EQ(takeNotes(), (std::vector<Note>{Scroll(ring, WM_VSCROLL, MAKEWPARAM(4, 99), 99),
                                              Scroll(ring, WM_VSCROLL, MAKEWPARAM(4, 91), 91)}));
    send(ring, BM_SETCHECK, 1);
    send(ring, SBM_SETPOS, 0);
    EXPECT_EQ(difference(client(ring), Expected(u"RING_ACTIVE", 10, 40)), "")
        << "checked: the active picture";
    send(ring, BM_SETCHECK, 7);
    EXPECT_EQ(send(ring, BM_GETCHECK), 1) << "neither 0 nor 1 leaves it";
}

// ---- two-bar meter -----------------------------------------------------------------------------------

TEST_F(SlidersTest, TheTwoBarMeterDrawsEachLevelAtOnceAndSkipsARepeat) {
    HWND meter = createPeak(art(), host(), 0x505, 150, 60, 0, 0, u"PEAK_BACK", u"PEAK_BAR");
    ASSERT_NE(meter, nullptr);
    pump();
    // Bars of the 9 x 100 ramp in the 30 x 120 background at x 9 and 19, from y 10.
    const auto expected = [](int left, int right) {
        Image e = bitmap(u"PEAK_BACK");
        const Image bar = bitmap(u"PEAK_BAR");
        for (const auto& [x, level] : {std::pair{9, left}, std::pair{19, right}}) {
            const int dark = 100 - level;
            blit(e, Filled(9, dark, 0), x, 10);
            blit(e, bar, x, 10 + dark, 0, dark);
        }
        return e;
    };
    EXPECT_EQ(difference(client(meter), expected(100, 100)), "") << "full from the creation";
    for (const auto& [left, right] :
         {std::pair{25, 100}, std::pair{0, 50}, std::pair{99, 1}, std::pair{100, 0}}) {
        send(meter, WM_CTRL_SETMETER, 0, MAKELPARAM(left, right));
        EXPECT_EQ(difference(client(meter), expected(left, right)), "") << left << " / " << right;
    }
    HDC dc = GetDC(meter);
    SetPixel(dc, 12, 50, RGB(1, 2, 3));
    ReleaseDC(meter, dc);
    send(meter, WM_CTRL_SETMETER, 0, MAKELPARAM(100, 0));
    EXPECT_EQ(client(meter).at(12, 50), 0x010203u) << "the same levels draw nothing";
    // Without a lit bar the meter shows its background only.
    HWND bare = createPeak(art(), host(), 0x506, 150, 60, 30, 120, nullptr, nullptr);
    pump();
    send(bare, WM_CTRL_SETMETER, 0, MAKELPARAM(10, 10));
    EXPECT_EQ(difference(client(bare), hostPart({150, 60}, {30, 120})), "");
    EXPECT_TRUE(takeNotes().empty());
}

} // namespace
} // namespace controlstest

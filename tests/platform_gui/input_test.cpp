// Input through the desktop: hit testing with hidden, disabled and overlapping windows, capture during
// a drag, double clicks by class style, time and place, activation by a click, the focus and the
// keyboard, and the wheel.
#include "tests/platform_gui/gui_fixture.h"

#include <gmock/gmock.h>

namespace guitest {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

struct Hit {
    HWND window = nullptr;
    int x = 0;
    int y = 0;
    bool operator==(const Hit&) const = default;
};

// Where the last WM_LBUTTONDOWN the recording windows got went.
Hit LastPress() {
    Hit hit;
    for (const Received& r : TheJournal().take())
        if (r.message == WM_LBUTTONDOWN)
            hit = Hit{r.window, GET_X_LPARAM(r.lParam), GET_Y_LPARAM(r.lParam)};
    return hit;
}

TEST_F(GuiTest, ThePressGoesToTheDeepestShownEnabledWindowUnderThePoint) {
    HWND top = make(u"top", WS_POPUP | WS_VISIBLE, 100, 100, 300, 200);
    HWND a = make(u"A", WS_CHILD | WS_VISIBLE, 0, 0, 100, 100, top);
    HWND g = make(u"G", WS_CHILD | WS_VISIBLE, 10, 10, 20, 20, a);
    HWND b = make(u"B", WS_CHILD | WS_VISIBLE, 50, 50, 100, 100, top); // over A
    make(u"H", WS_CHILD, 10, 10, 20, 20, b);                           // hidden, inside B
    make(u"C", WS_CHILD, 200, 0, 50, 50, top);                         // hidden
    make(u"D", WS_CHILD | WS_VISIBLE | WS_DISABLED, 0, 150, 50, 50, top);
    HWND over = make(u"over", WS_POPUP | WS_VISIBLE, 350, 100, 100, 100); // a later top-level window
    struct Case {
        int x, y; // client coordinates of top
        Hit expected;
    };
    const Case cases[] = {
        {15, 15, {g, 5, 5}},       // a grandchild
        {5, 5, {a, 5, 5}},         // its parent around it
        {60, 60, {b, 10, 10}},     // where B covers A
        {65, 65, {b, 15, 15}},     // B's hidden child lets it through
        {210, 10, {top, 210, 10}}, // a hidden child is not there
        {10, 160, {}},             // a disabled child takes nothing
        {260, 10, {over, 10, 10}}, // the window in front
        {299, 199, {top, 299, 199}},
    };
    for (const Case& c : cases) {
        TheJournal().take();
        ASSERT_TRUE(sim::desktop::click(top, c.x, c.y));
        EXPECT_EQ(LastPress(), c.expected) << c.x << "," << c.y;
    }
    DestroyWindow(top);
    DestroyWindow(over);
}

// Takes the capture on a press and gives it back on the release, like a fader's thumb.
LRESULT CALLBACK Grabbing(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const LRESULT result = RecordingProcedure(window, message, wParam, lParam);
    if (message == WM_LBUTTONDOWN)
        SetCapture(window);
    if (message == WM_LBUTTONUP)
        ReleaseCapture();
    return result;
}

TEST_F(GuiTest, TheCaptureHolderGetsTheWholeDragInItsOwnCoordinates) {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = &Grabbing;
    c.hInstance = TestInstance();
    c.lpszClassName = u"Grab";
    ASSERT_NE(RegisterClassExW(&c), 0);
    HWND top = make(u"top", WS_POPUP | WS_VISIBLE, 100, 100, 300, 200);
    HWND thumb = CreateWindowExW(0, u"Grab", u"", WS_CHILD | WS_VISIBLE, 10, 10, 50, 50, top, nullptr,
                                 TestInstance(), nullptr);
    HWND beside = make(u"beside", WS_CHILD | WS_VISIBLE, 100, 10, 50, 50, top);
    pump(); // the first paints
    TheJournal().take();

    // From inside the thumb, across its neighbour, to a point left of and below the whole window.
    ASSERT_TRUE(sim::desktop::drag(thumb, {5, 5}, {-20, 300}, 4));
    std::vector<std::pair<HWND, UINT>> seen;
    POINT lastMove{};
    WPARAM moveFlags = 0;
    for (const Received& r : TheJournal().take()) {
        if (r.message == WM_LBUTTONDOWN || r.message == WM_LBUTTONUP || r.message == WM_CAPTURECHANGED)
            seen.emplace_back(r.window, r.message);
        if (r.message == WM_MOUSEMOVE && r.window == thumb) {
            lastMove = POINT{GET_X_LPARAM(r.lParam), GET_Y_LPARAM(r.lParam)};
            moveFlags = r.wParam;
        }
        EXPECT_NE(r.window, beside) << "message " << r.message << " reached the neighbour";
    }
    EXPECT_THAT(seen, ElementsAre(Pair(thumb, WM_LBUTTONDOWN), Pair(thumb, WM_LBUTTONUP),
                                  Pair(thumb, WM_CAPTURECHANGED)));
    EXPECT_EQ(lastMove.x, -20);
    EXPECT_EQ(lastMove.y, 300);
    EXPECT_EQ(moveFlags & MK_LBUTTON, MK_LBUTTON);
    EXPECT_EQ(sim::desktop::capture(), nullptr);

    // Without the capture the pointer's window gets the moves again.
    ASSERT_TRUE(sim::desktop::moveTo(beside, 5, 5));
    EXPECT_THAT(TheJournal().take({WM_MOUSEMOVE}), ElementsAre(Pair(beside, WM_MOUSEMOVE)));
    DestroyWindow(top);
}

TEST_F(GuiTest, ASecondPressBecomesADoubleClickOnlyForItsClassWithinTheTimeAndTheRectangle) {
    ASSERT_NE(RegisterRecordingClass(u"Dbl", CS_DBLCLKS), 0);
    const std::vector<UINT> down_up_down_up{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP};
    const std::vector<UINT> down_up_dbl_up{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP};
    struct Case {
        const char16_t* className;
        int gapMs;
        int dx, dy;
        std::vector<UINT> expected;
    };
    const Case cases[] = {
        {u"Dbl", 0, 0, 0, down_up_dbl_up},    {u"Dbl", 500, 0, 0, down_up_dbl_up},
        {u"Dbl", 501, 0, 0, down_up_down_up}, {u"Dbl", 0, 2, -2, down_up_dbl_up},
        {u"Dbl", 0, 3, 0, down_up_down_up},   {u"Rec", 0, 0, 0, down_up_down_up},
    };
    for (const Case& c : cases) {
        HWND w = CreateWindowExW(0, c.className, u"", WS_POPUP | WS_VISIBLE, 100, 100, 50, 50, nullptr,
                                 nullptr, TestInstance(), nullptr);
        TheJournal().take();
        ASSERT_TRUE(sim::desktop::click(w, 10, 10));
        sim::clock::advance(c.gapMs);
        ASSERT_TRUE(sim::desktop::click(w, 10 + c.dx, 10 + c.dy));
        std::vector<UINT> got;
        for (const auto& [window, message] :
             TheJournal().take({WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK}))
            got.push_back(message);
        EXPECT_EQ(got, c.expected) << "gap " << c.gapMs << " offset " << c.dx << "," << c.dy;
        DestroyWindow(w); // and with it the press a next case could pair with
    }

    // A third press starts over.
    HWND w = CreateWindowExW(0, u"Dbl", u"", WS_POPUP | WS_VISIBLE, 100, 100, 50, 50, nullptr, nullptr,
                             TestInstance(), nullptr);
    TheJournal().take();
    ASSERT_TRUE(sim::desktop::doubleClick(w, 10, 10));
    ASSERT_TRUE(sim::desktop::click(w, 10, 10));
    std::vector<UINT> got;
    for (const auto& [window, message] : TheJournal().take({WM_LBUTTONDOWN, WM_LBUTTONDBLCLK}))
        got.push_back(message);
    EXPECT_THAT(got, ElementsAre(WM_LBUTTONDOWN, WM_LBUTTONDBLCLK, WM_LBUTTONDOWN));
    DestroyWindow(w);
}

TEST_F(GuiTest, APressActivatesItsTopLevelWindowBeforeTheWindowSeesThePress) {
    HWND first = make(u"first", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50);
    HWND second = make(u"second", WS_POPUP | WS_VISIBLE, 100, 0, 50, 50);
    HWND child = make(u"child", WS_CHILD | WS_VISIBLE, 0, 0, 20, 20, second);
    ASSERT_TRUE(SetForegroundWindow(first));
    pump();
    TheJournal().take();
    ASSERT_TRUE(sim::desktop::click(child, 5, 5));
    EXPECT_EQ(GetForegroundWindow(), second);
    std::vector<std::pair<HWND, UINT>> seen;
    WPARAM how = 0;
    for (const Received& r : TheJournal().take()) {
        if (r.message == WM_ACTIVATE || r.message == WM_LBUTTONDOWN)
            seen.emplace_back(r.window, r.message);
        if (r.message == WM_ACTIVATE && r.window == second)
            how = r.wParam;
    }
    EXPECT_THAT(
        seen, ElementsAre(Pair(first, WM_ACTIVATE), Pair(second, WM_ACTIVATE), Pair(child, WM_LBUTTONDOWN)));
    EXPECT_EQ(LOWORD(how), WA_CLICKACTIVE);
    EXPECT_EQ(GetFocus(), second); // the default activation takes the focus

    // Hidden windows are not activated; hiding the foreground window leaves none.
    ShowWindow(first, SW_HIDE);
    EXPECT_FALSE(SetForegroundWindow(first));
    ShowWindow(second, SW_HIDE);
    EXPECT_EQ(GetForegroundWindow(), nullptr);
    EXPECT_EQ(GetFocus(), nullptr);
    DestroyWindow(first);
    DestroyWindow(second);
}

// The activation and focus messages window received, in order.
std::vector<UINT> ActivationOf(const std::vector<Received>& received, HWND window) {
    std::vector<UINT> got;
    for (const Received& r : received)
        if (r.window == window &&
            (r.message == WM_ACTIVATE || r.message == WM_KILLFOCUS || r.message == WM_SETFOCUS))
            got.push_back(r.message);
    return got;
}

TEST_F(GuiTest, SwitchingToAnotherProgramLeavesNoWindowActiveOrFocusedUntilTheUserComesBack) {
    HWND mine = make(u"mine", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50);
    HWND child = make(u"child", WS_CHILD | WS_VISIBLE, 0, 0, 20, 20, mine);
    PEPROCESS other = sim::process::create("other");
    GuiThread thread(other);
    HWND theirs = nullptr;
    thread.run([&] {
        RegisterRecordingClass(u"Rec");
        theirs = CreateWindowExW(0, u"Rec", u"", WS_POPUP | WS_VISIBLE, 100, 0, 50, 50, nullptr, nullptr,
                                 TestInstance(), nullptr);
    });
    ASSERT_TRUE(sim::desktop::setForeground(child)); // its top-level window
    EXPECT_EQ(sim::desktop::foreground(), mine);
    EXPECT_EQ(sim::desktop::focus(), mine);

    // Both threads have handled their part by the time the call answers (each window's messages in
    // its own order; the two threads run side by side).
    TheJournal().take();
    ASSERT_TRUE(sim::desktop::setForeground(theirs));
    std::vector<Received> got = TheJournal().take();
    EXPECT_THAT(ActivationOf(got, mine), ElementsAre(WM_ACTIVATE, WM_KILLFOCUS));
    EXPECT_THAT(ActivationOf(got, theirs), ElementsAre(WM_ACTIVATE, WM_SETFOCUS));
    EXPECT_EQ(sim::desktop::focus(), theirs);

    ASSERT_TRUE(sim::desktop::setForeground(nullptr));
    EXPECT_EQ(sim::desktop::foreground(), nullptr);
    EXPECT_EQ(sim::desktop::focus(), nullptr);
    got = TheJournal().take();
    EXPECT_THAT(ActivationOf(got, theirs), ElementsAre(WM_KILLFOCUS, WM_ACTIVATE));
    ASSERT_TRUE(sim::desktop::click(child, 5, 5)); // the user comes back with a click
    EXPECT_EQ(sim::desktop::foreground(), mine);

    ShowWindow(mine, SW_HIDE);
    EXPECT_FALSE(sim::desktop::setForeground(child));
    EXPECT_EQ(sim::desktop::foreground(), nullptr);
    thread.run([&] { DestroyWindow(theirs); });
    thread.stop();
    sim::process::exitProcess(other);
    DestroyWindow(mine);
}

TEST_F(GuiTest, TheFocusMovesSynchronouslyAndTheKeyboardAndWheelFollowIt) {
    HWND top = make(u"top", WS_POPUP | WS_VISIBLE, 100, 100, 200, 100);
    HWND a = make(u"a", WS_CHILD | WS_VISIBLE, 0, 0, 50, 50, top);
    HWND b = make(u"b", WS_CHILD | WS_VISIBLE, 100, 0, 50, 50, top);
    SetFocus(a);
    TheJournal().take();
    EXPECT_EQ(SetFocus(b), a);
    const auto moved = TheJournal().take();
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0].window, a);
    EXPECT_EQ(moved[0].message, UINT(WM_KILLFOCUS));
    EXPECT_EQ(moved[0].wParam, reinterpret_cast<WPARAM>(b));
    EXPECT_EQ(moved[1].window, b);
    EXPECT_EQ(moved[1].message, UINT(WM_SETFOCUS));
    EXPECT_EQ(moved[1].wParam, reinterpret_cast<WPARAM>(a));
    SetFocus(b);
    EXPECT_TRUE(TheJournal().take().empty());

    ASSERT_TRUE(sim::desktop::key(VK_UP));
    ASSERT_TRUE(sim::desktop::type("aB1 "));
    std::vector<std::pair<UINT, WPARAM>> keys;
    for (const Received& r : TheJournal().take())
        if (r.window == b && (r.message == WM_KEYDOWN || r.message == WM_CHAR))
            keys.emplace_back(r.message, r.wParam);
    EXPECT_THAT(keys, ElementsAre(Pair(WM_KEYDOWN, VK_UP), Pair(WM_KEYDOWN, 'A'), Pair(WM_CHAR, 'a'),
                                  Pair(WM_KEYDOWN, VK_SHIFT), Pair(WM_KEYDOWN, 'B'), Pair(WM_CHAR, 'B'),
                                  Pair(WM_KEYDOWN, '1'), Pair(WM_CHAR, '1'), Pair(WM_KEYDOWN, VK_SPACE),
                                  Pair(WM_CHAR, ' ')));
    EXPECT_FALSE(sim::desktop::type("é"));

    // The wheel goes to the focus window (b) wherever the pointer is, with the pointer on the screen.
    ASSERT_TRUE(sim::desktop::scroll(a, 5, 6, -2));
    std::vector<Received> wheel;
    for (const Received& r : TheJournal().take())
        if (r.message == WM_MOUSEWHEEL)
            wheel.push_back(r);
    ASSERT_FALSE(wheel.empty());
    EXPECT_EQ(wheel[0].window, b);
    EXPECT_EQ(static_cast<std::int16_t>(HIWORD(wheel[0].wParam)), -2 * WHEEL_DELTA);
    EXPECT_EQ(GET_X_LPARAM(wheel[0].lParam), 105);
    EXPECT_EQ(GET_Y_LPARAM(wheel[0].lParam), 106);

    // With nothing focused, keys go to the active window as system keys; Alt+F4 closes it.
    SetFocus(nullptr);
    TheJournal().take();
    ASSERT_TRUE(sim::desktop::key(VK_DOWN));
    EXPECT_THAT(TheJournal().take({WM_SYSKEYDOWN, WM_KEYDOWN}), ElementsAre(Pair(top, WM_SYSKEYDOWN)));
    SetFocus(a);
    ASSERT_TRUE(sim::desktop::key(VK_F4, sim::desktop::Keys{false, false, true}));
    EXPECT_FALSE(IsWindow(top));
}

} // namespace
} // namespace guitest

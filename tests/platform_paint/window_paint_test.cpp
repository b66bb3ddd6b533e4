// Painting a window: WM_PAINT after invalidation and at once through UpdateWindow, a DC clipped to the
// update area, the background erase in its forms, window DCs outside WM_PAINT, and a framebuffer that
// follows the client size.
#include "tests/platform_paint/paint_fixture.h"

#include <vector>

namespace painttest {
namespace {

// A window that fills its whole client area with `color` at each paint and keeps each paint's area.
struct Recorder {
    COLORREF color = RGB(0, 255, 0);
    std::vector<RECT> paints;
    std::vector<BOOL> erased;
    Behaviour behaviour() {
        return Paints([this](HWND, const PAINTSTRUCT& ps) {
            paints.push_back(ps.rcPaint);
            erased.push_back(ps.fErase);
            Fill(ps.hdc, {0, 0, 100, 100}, color);
        });
    }
};

bool Same(const RECT& a, const RECT& b) {
    return EqualRect(&a, &b) != 0;
}

TEST_F(PaintTest, PaintsFollowInvalidationAndUpdateWindowPaintsAtOnce) {
    Recorder rec;
    HWND window = make(WS_POPUP, {0, 0, 40, 30}, nullptr, rec.behaviour());
    InvalidateRect(window, nullptr, TRUE);
    pump();
    EXPECT_TRUE(rec.paints.empty()); // hidden: it keeps its area
    ShowWindow(window, SW_SHOW);
    pump();
    ASSERT_EQ(rec.paints.size(), 1u);
    EXPECT_TRUE(Same(rec.paints[0], {0, 0, 40, 30}));
    EXPECT_EQ(client(window).at(39, 29), kGreen);

    rec.color = RGB(255, 0, 0);
    const RECT part{10, 10, 20, 20};
    InvalidateRect(window, &part, FALSE);
    EXPECT_EQ(rec.paints.size(), 1u);
    UpdateWindow(window); // no pump: the paint runs inside the call
    ASSERT_EQ(rec.paints.size(), 2u);
    EXPECT_TRUE(Same(rec.paints[1], part));
    const sim::gdi::Image image = client(window);
    EXPECT_EQ(image.at(15, 15), kRed);
    EXPECT_EQ(image.at(9, 15), kGreen); // the paint's DC is clipped to the area
    EXPECT_EQ(image.at(20, 20), kGreen);
    UpdateWindow(window);
    pump();
    EXPECT_EQ(rec.paints.size(), 2u); // valid: nothing to paint

    // Two invalidations, one paint of both.
    const RECT a{0, 0, 5, 5}, b{30, 20, 40, 30};
    InvalidateRect(window, &a, FALSE);
    InvalidateRect(window, &b, FALSE);
    pump();
    ASSERT_EQ(rec.paints.size(), 3u);
    RECT both;
    UnionRect(&both, &a, &b);
    EXPECT_TRUE(Same(rec.paints[2], both));
    EXPECT_EQ(client(window).at(35, 25), kRed);

    // Validated before its turn: no paint.
    InvalidateRect(window, nullptr, FALSE);
    ValidateRect(window, nullptr);
    pump();
    EXPECT_EQ(rec.paints.size(), 3u);
    DestroyWindow(window);
}

TEST_F(PaintTest, TheBackgroundIsErasedAsTheClassAndTheProcedureSay) {
    ASSERT_TRUE(registerClass(u"PaintBlack", static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))));
    ASSERT_TRUE(registerClass(u"PaintBare", nullptr));
    struct Case {
        const char* what;
        LPCWSTR className;
        BOOL erase;
        int handler; // 0: none; 1: fills green, answers 1; 2: answers 0
        std::uint32_t inside;
        BOOL fErase;
    };
    const Case cases[] = {
        {"colour index brush", u"Paint", TRUE, 0, kWhite, FALSE},
        {"stock brush", u"PaintBlack", TRUE, 0, kBlack, FALSE},
        {"no erase asked", u"PaintBlack", FALSE, 0, kBlue, FALSE},
        {"no class brush", u"PaintBare", TRUE, 0, kBlue, TRUE},
        {"procedure erases", u"PaintBlack", TRUE, 1, kGreen, FALSE},
        {"procedure declines", u"PaintBlack", TRUE, 2, kBlue, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BOOL> erased;
        Behaviour b = Paints([&](HWND, const PAINTSTRUCT& ps) { erased.push_back(ps.fErase); });
        if (c.handler == 1)
            b.erase = [](HWND, HDC dc) -> LRESULT {
                Fill(dc, {0, 0, 30, 30}, RGB(0, 255, 0));
                return 1;
            };
        else if (c.handler == 2)
            b.erase = [](HWND, HDC) -> LRESULT { return 0; };
        HWND window = make(WS_POPUP, {0, 0, 30, 30}, nullptr, b, u"", c.className);
        ShowWindow(window, SW_SHOW);
        pump();
        HDC dc = GetDC(window);
        Fill(dc, {0, 0, 30, 30}, RGB(0, 0, 255));
        ReleaseDC(window, dc);

        const RECT part{0, 0, 10, 10};
        InvalidateRect(window, &part, c.erase);
        UpdateWindow(window);
        ASSERT_EQ(erased.size(), 2u);
        EXPECT_EQ(erased[1], c.fErase);
        const sim::gdi::Image image = client(window);
        EXPECT_EQ(image.at(5, 5), c.inside);
        EXPECT_EQ(image.at(25, 25), kBlue); // outside the update area
        DestroyWindow(window);
    }
}

TEST_F(PaintTest, DefaultProcessingErasesAndValidates) {
    HWND window = make(WS_POPUP, {0, 0, 16, 16}, nullptr, {}, u"", u"Paint");
    ShowWindow(window, SW_SHOW);
    pump();
    RECT left;
    EXPECT_FALSE(GetUpdateRect(window, &left, FALSE));
    const sim::gdi::Image image = client(window);
    for (std::uint32_t p : image.pixels)
        ASSERT_EQ(p, kWhite);
    EXPECT_EQ(SendMessageW(window, WM_ERASEBKGND, 0, 0), 1); // no DC to draw on, but a class brush
    DestroyWindow(window);
}

TEST_F(PaintTest, WindowDcsDrawAtOnceAndAreGivenBackOnce) {
    HWND window = make(WS_POPUP, {0, 0, 20, 20});
    HWND other = make(WS_POPUP, {0, 0, 20, 20});
    ShowWindow(window, SW_SHOW);
    pump();
    HDC dc = GetDC(window);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(SetPixel(dc, 3, 4, RGB(255, 0, 0)), RGB(255, 0, 0));
    EXPECT_EQ(client(window).at(3, 4), kRed); // no paint needed
    HBITMAP bitmap = CreateCompatibleBitmap(dc, 4, 4);
    EXPECT_EQ(SelectObject(dc, bitmap), nullptr); // a window DC draws on its window only
    DeleteObject(bitmap);
    EXPECT_FALSE(DeleteDC(dc));
    EXPECT_EQ(ReleaseDC(other, dc), 0);
    EXPECT_EQ(ReleaseDC(window, dc), 1);
    EXPECT_EQ(ReleaseDC(window, dc), 0);

    EXPECT_EQ(GetDC(nullptr), nullptr);
    PAINTSTRUCT ps;
    EXPECT_EQ(BeginPaint(reinterpret_cast<HWND>(0x1234), &ps), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(BeginPaint(window, nullptr), nullptr);
    DestroyWindow(other);
    DestroyWindow(window);
}

TEST_F(PaintTest, TheFramebufferFollowsTheClientSize) {
    HWND window = make(WS_POPUP, {0, 0, 20, 20});
    HDC dc = GetDC(window);
    Fill(dc, {0, 0, 20, 20}, RGB(255, 0, 0));
    ReleaseDC(window, dc);

    MoveWindow(window, 0, 0, 40, 30, FALSE);
    dc = GetDC(window);
    SetPixel(dc, 35, 25, RGB(0, 0, 255));
    ReleaseDC(window, dc);
    sim::gdi::Image image = client(window);
    ASSERT_EQ(image.width, 40);
    EXPECT_EQ(image.at(19, 19), kRed);  // kept
    EXPECT_EQ(image.at(25, 5), kWhite); // new: the class background
    EXPECT_EQ(image.at(35, 25), kBlue);

    MoveWindow(window, 0, 0, 10, 10, FALSE);
    ReleaseDC(window, GetDC(window)); // drawn while small
    MoveWindow(window, 0, 0, 40, 30, FALSE);
    image = client(window);
    EXPECT_EQ(image.at(5, 5), kRed);
    EXPECT_EQ(image.at(15, 15), kWhite); // cut away while it was small
    DestroyWindow(window);
}

} // namespace
} // namespace painttest

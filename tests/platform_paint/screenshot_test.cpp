// Pictures of windows: a test window that draws bitmaps, lines, curves and text (its PNG is left in the
// build's output folder to look at), children clipped to their parents over the screen, screenshots
// through PNG files and back, and the GDI objects an exiting process leaves.
#include "tests/platform_paint/paint_fixture.h"

#include <cstdlib>
#include <vector>

namespace painttest {
namespace {

// The tests give windows paint callbacks, show them and call pump(), which runs the callbacks;
// they then read back pictures of the client area, window or screen and compare chosen pixels. A
// picture taken before pump() would lack what the callbacks draw. PNG files go under this folder
// and are read again to check that writing kept the pixels. The last test paints nothing: it
// counts the GDI objects of a second process before and after its exit.
const std::string kOutput = PAINT_TEST_OUTPUT_DIR;

// True when a pixel of the colour lies within radius of (x, y).
bool Near(const sim::gdi::Image& image, int x, int y, int radius, std::uint32_t pixel) {
    // The search covers a square, so radius 2 looks at 25 pixels, corners included. Positions
    // outside the image are skipped, which lets the point lie at an edge.
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
            const int px = x + dx, py = y + dy;
            if (px >= 0 && py >= 0 && px < image.width && py < image.height && image.at(px, py) == pixel)
                return true;
        }
    return false;
}

// Pixels that are not white inside r, and within margin around r.
struct Ink {
    int inside = 0;
    int around = 0;
};
// Unlike Near, this reads without a bounds check, so r widened by margin must fit in the image.
// The right and bottom edges of r are exclusive, as in GDI.
Ink InkOf(const sim::gdi::Image& image, RECT r, int margin) {
    Ink ink;
    for (int y = r.top - margin; y < r.bottom + margin; ++y)
        for (int x = r.left - margin; x < r.right + margin; ++x) {
            if (image.at(x, y) == kWhite)
                continue;
            const bool in = x >= r.left && x < r.right && y >= r.top && y < r.bottom;
            ++(in ? ink.inside : ink.around);
        }
    return ink;
}

// A 40 x 40 bitmap in four quadrants: red, green / blue, black.
HBITMAP Quadrants() {
    // Rows run from the top, 40 pixels each: (30, 10) is index 430 and green. CreateBitmap copies
    // the pixels, so the vector may go on return, and the caller must delete the bitmap.
    std::vector<std::uint32_t> pixels(40 * 40);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            pixels[y * 40 + x] = y < 20 ? (x < 20 ? kRed : kGreen) : (x < 20 ? kBlue : kBlack);
    return CreateBitmap(40, 40, 1, 32, pixels.data());
}

constexpr COLORREF kLineColor = RGB(20, 40, 160);
// In PolyBezier's order: start, two control points, end.
constexpr POINT kCurve[] = {{10, 150}, {80, 80}, {160, 200}, {290, 110}};
const char16_t kText[] = u"VESKA-2 paints";

TEST_F(PaintTest, ATestWindowDrawsBitmapsLinesCurvesAndText) {
    SIZE extent{};
    // The callback runs inside pump(), so extent is captured by reference and holds the text size
    // only after that call.
    const Behaviour draws = Paints([&](HWND, const PAINTSTRUCT& ps) {
        HBITMAP bitmap = Quadrants();
        HDC memory = CreateCompatibleDC(ps.hdc);
        HGDIOBJ old = SelectObject(memory, bitmap);
        BitBlt(ps.hdc, 10, 10, 40, 40, memory, 0, 0, SRCCOPY);
        // Source columns double in width: red covers x 60 to 99 and green 100 to 139, which the
        // checks at 99 and 101 rely on.
        StretchBlt(ps.hdc, 60, 10, 80, 40, memory, 0, 0, 40, 40, SRCCOPY);
        // A bitmap still selected into a DC can't be properly deleted, so the old one goes back
        // first. The pens and the font below follow the same rule, and TearDown counts whatever is
        // left.
        SelectObject(memory, old);
        DeleteDC(memory);
        DeleteObject(bitmap);

        const LOGBRUSH line{BS_SOLID, kLineColor, 0};
        HPEN thick = ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_FLAT, 4, &line, 0, nullptr);
        HGDIOBJ oldPen = SelectObject(ps.hdc, thick);
        MoveToEx(ps.hdc, 10, 70, nullptr);
        LineTo(ps.hdc, 290, 70);
        HPEN red = CreatePen(PS_SOLID, 2, RGB(255, 0, 0));
        // This also takes the thick pen out of the DC, so putting oldPen back later frees both
        // pens for deletion.
        SelectObject(ps.hdc, red);
        PolyBezier(ps.hdc, kCurve, 4);
        SelectObject(ps.hdc, oldPen);
        DeleteObject(thick);
        DeleteObject(red);

        HFONT font = CreateFontW(-20, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, 0, 0, ANTIALIASED_QUALITY,
                                 0, u"Arial");
        HGDIOBJ oldFont = SelectObject(ps.hdc, font);
        SetBkMode(ps.hdc, TRANSPARENT);
        SetTextColor(ps.hdc, RGB(0, 0, 0));
        TextOutW(ps.hdc, 150, 12, kText, 14);
        // Measured while the font is still selected; after the next line the extent would be that
        // of the DC's former font.
        GetTextExtentPoint32W(ps.hdc, kText, 14, &extent);
        SelectObject(ps.hdc, oldFont);
        DeleteObject(font);
    });
    HWND window = make(WS_OVERLAPPEDWINDOW, {100, 100, 420, 320}, nullptr, draws, u"Painting");
    ShowWindow(window, SW_SHOW);
    pump();

    const sim::gdi::Image image = client(window);
    EXPECT_EQ(image.at(10, 10), kRed);
    EXPECT_EQ(image.at(49, 49), kBlack);
    EXPECT_EQ(image.at(30, 10), kGreen);
    EXPECT_EQ(image.at(61, 11), kRed); // stretched twice as wide
    EXPECT_EQ(image.at(139, 49), kBlack);
    EXPECT_EQ(image.at(99, 10), kRed);
    EXPECT_EQ(image.at(101, 10), kGreen);

    // kLineColor as a picture holds it, red in the high byte: 20, 40, 160 is 14, 28, A0 in hex. A
    // COLORREF keeps red in the low byte.
    const std::uint32_t linePixel = 0x1428A0;
    EXPECT_EQ(image.at(150, 70), linePixel);
    // The pen is 4 wide and centred on y 70, so it reaches about 2 pixels each way; 64 and 75 lie
    // clear of it.
    EXPECT_EQ(image.at(150, 64), kWhite);
    EXPECT_EQ(image.at(150, 75), kWhite);

    // The curve passes its ends and its middle point; its control points are off it.
    EXPECT_TRUE(Near(image, 10, 150, 2, kRed));
    EXPECT_TRUE(Near(image, 290, 110, 2, kRed));
    // The curve at its half-way parameter is (P0 + 3 P1 + 3 P2 + P3) / 8: x is 1020 / 8 = 127.5
    // and y is 1100 / 8 = 137.5.
    EXPECT_TRUE(Near(image, 127, 137, 2, kRed));
    EXPECT_FALSE(Near(image, 80, 80, 4, kRed));
    EXPECT_FALSE(Near(image, 160, 200, 4, kRed));

    // Stops here if the text was not measured, since the ink counts below depend on this
    // rectangle.
    ASSERT_GT(extent.cx, 100);
    ASSERT_GT(extent.cy, 15);
    // The margin starts at x 146, past the stretched bitmap's last column 139, so ink found around
    // the rectangle would be text spilling out of its measured extent.
    const Ink ink = InkOf(image, {150, 12, 150 + extent.cx, 12 + extent.cy}, 4);
    EXPECT_GT(ink.inside, 150);
    EXPECT_EQ(ink.around, 0);

    // The PNG shows the whole window: title bar, frame and what the client area drew.
    ASSERT_TRUE(sim::desktop::writeWindowPng(window, kOutput + "/test_window.png"));
    const std::optional<sim::gdi::Image> png = sim::gdi::readPng(kOutput + "/test_window.png");
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->width, 320);
    EXPECT_EQ(png->height, 220);
    RECT r;
    GetClientRect(window, &r);
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    // Offset of the client area within the window picture, whose top left is the window's corner
    // at (100, 100) on the screen.
    const int dx = origin.x - 100, dy = origin.y - 100;
    for (POINT p : {POINT{10, 10}, POINT{150, 70}, POINT{127, 137}, POINT{r.right - 1, r.bottom - 1}})
        EXPECT_EQ(png->at(p.x + dx, p.y + dy) & 0xFFFFFF, image.at(p.x, p.y)) << p.x << "," << p.y;
    EXPECT_NE(png->at(dx + 20, 2) & 0xFFFFFF, kWhite); // the title bar
    DestroyWindow(window);
}

TEST_F(PaintTest, ChildrenShowOnlyInsideTheirParents) {
    // The colour is captured by value because the callback runs after filler has returned. The 500
    // x 500 fill is larger than these windows, so clipping alone decides where the colour ends.
    auto filler = [](COLORREF color) {
        return Paints([color](HWND, const PAINTSTRUCT& ps) { Fill(ps.hdc, {0, 0, 500, 500}, color); });
    };
    HWND parent = make(WS_POPUP, {400, 300, 500, 380}, nullptr, filler(RGB(0, 0, 255)));
    HWND child = make(WS_CHILD | WS_VISIBLE, {60, 40, 140, 120}, parent, filler(RGB(255, 0, 0)));
    HWND grandchild = make(WS_CHILD | WS_VISIBLE, {10, 10, 110, 110}, child, filler(RGB(0, 255, 0)));
    HWND above = make(WS_CHILD | WS_VISIBLE, {55, 35, 65, 45}, parent, filler(RGB(0, 0, 0)));
    // make() strips WS_VISIBLE, so the children stay hidden until shown here, whatever style they
    // were given.
    for (HWND w : {child, grandchild, above})
        ShowWindow(w, SW_SHOW);
    ShowWindow(parent, SW_SHOW);
    pump();

    struct Case {
        POINT at; // parent's client coordinates
        std::uint32_t pixel;
    };
    // In parent coordinates the child starts at (60, 40), the grandchild at (70, 50), and the
    // black window covers 55 to 64 by 35 to 44. So (67, 47) is still the child's red, (62, 42)
    // shows black over the child, and (65, 38) is just past the black and above the child.
    const Case cases[] = {
        {{5, 5}, kBlue},    {{67, 47}, kRed},   {{75, 55}, kGreen}, {{99, 79}, kGreen},
        {{62, 42}, kBlack}, {{57, 37}, kBlack}, {{65, 38}, kBlue},  {{69, 41}, kRed},
    };
    const sim::gdi::Image inParent = client(parent);
    ASSERT_EQ(inParent.width, 100);
    ASSERT_EQ(inParent.height, 80);
    for (const Case& c : cases)
        EXPECT_EQ(inParent.at(c.at.x, c.at.y), c.pixel) << c.at.x << "," << c.at.y;

    // On the screen, nothing of the children shows outside the parent.
    const sim::gdi::Image screen = sim::desktop::screenImage();
    const std::uint32_t desktop = screen.at(0, 0);
    // With the parent at (400, 300), (510, 350) and (530, 410) fall within the child's full
    // rectangle but beyond the parent, and (450, 390) is just below the parent.
    for (POINT p : {POINT{510, 350}, POINT{450, 390}, POINT{530, 410}})
        EXPECT_EQ(screen.at(p.x, p.y), desktop) << p.x << "," << p.y;
    EXPECT_EQ(screen.at(475, 355), kGreen);
    ASSERT_TRUE(sim::desktop::writeWindowPng(parent, kOutput + "/children.png"));

    // The grandchild is cut at its parent's edge too; the child's own DC reaches nothing outside it.
    const sim::gdi::Image inChild = client(child);
    // This point is (139, 119) in the parent, outside its 100 x 80 area, so the child's picture is
    // not cut by the parent.
    EXPECT_EQ(inChild.at(79, 79), kGreen);
    EXPECT_EQ(inChild.at(5, 5), kRed);
    HDC dc = GetDC(child);
    // The child is 80 wide, so -1 and 80 are the first columns outside it on either side.
    EXPECT_EQ(SetPixel(dc, -1, 5, RGB(9, 9, 9)), CLR_INVALID);
    EXPECT_EQ(SetPixel(dc, 80, 5, RGB(9, 9, 9)), CLR_INVALID);
    EXPECT_EQ(ReleaseDC(child, dc), 1);
    HDC parentDc = GetDC(parent);
    EXPECT_EQ(GetPixel(parentDc, 75, 55), RGB(0, 0, 255)); // the children's pixels are their own
    ReleaseDC(parent, parentDc);

    // A hidden child uncovers its parent.
    ShowWindow(child, SW_HIDE);
    pump();
    EXPECT_EQ(client(parent).at(75, 55), kBlue);
    DestroyWindow(parent);
}

TEST_F(PaintTest, ScreenshotsRoundTripThroughPngFiles) {
    const Behaviour stripes = Paints([](HWND, const PAINTSTRUCT& ps) {
        // Ten stripes at x 0 to 27 keep both colour parts within a byte: the last is 216 and 39.
        for (int x = 0; x < 30; x += 3)
            Fill(ps.hdc, {x, 0, x + 1, 20}, RGB(x * 8, 255 - x * 8, 100));
    });
    HWND window = make(WS_POPUP | WS_BORDER, {20, 30, 52, 52}, nullptr, stripes);
    ShowWindow(window, SW_SHOW);
    pump();

    const sim::gdi::Image shot = sim::desktop::windowImage(window).value();
    ASSERT_TRUE(sim::desktop::writeWindowPng(window, kOutput + "/round_trip.png"));
    const std::optional<sim::gdi::Image> back = sim::gdi::readPng(kOutput + "/round_trip.png");
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->width, shot.width);
    ASSERT_EQ(back->height, shot.height);
    // The mask drops the top byte of the pixels read from the PNG, so only the colour is compared.
    for (std::size_t i = 0; i < shot.pixels.size(); ++i)
        ASSERT_EQ(back->pixels[i] & 0xFFFFFF, shot.pixels[i]) << i;
    EXPECT_EQ(shot.at(0, 0), 0x646464); // the border
    EXPECT_EQ(shot.at(1, 1), 0x00FF64); // the first stripe, inside the border

    ASSERT_TRUE(sim::desktop::writeScreenPng(kOutput + "/screen.png"));
    const std::optional<sim::gdi::Image> screen = sim::gdi::readPng(kOutput + "/screen.png");
    ASSERT_TRUE(screen.has_value());
    EXPECT_EQ(screen->width, GetSystemMetrics(SM_CXSCREEN));
    // The window's corner is at (20, 30) and its border is 1 wide, so this is the first stripe's
    // top pixel.
    EXPECT_EQ(screen->at(21, 31) & 0xFFFFFF, 0x00FF64);

    DestroyWindow(window);
    std::string error;
    EXPECT_FALSE(sim::desktop::writeWindowPng(window, kOutput + "/gone.png", &error));
    EXPECT_EQ(error, "no such window");
    EXPECT_FALSE(sim::desktop::clientImage(window).has_value());
    EXPECT_FALSE(sim::desktop::writeScreenPng(kOutput + "/no/such/folder/screen.png", &error));
}

TEST_F(PaintTest, AnExitingProcessLeavesNoGdiObjects) {
    HBRUSH ours = CreateSolidBrush(RGB(1, 2, 3));
    PEPROCESS other = sim::process::create("other");
    sim::process::runInProcess(other, [&] {
        // Window classes belong to a process, so the fixture's registration for "app" does not
        // serve this one. A failed ASSERT here leaves only the lambda.
        ASSERT_TRUE(registerClass(u"Paint", nullptr));
        HWND window = make(WS_POPUP, {0, 0, 20, 20});
        ASSERT_NE(GetDC(window), nullptr); // never given back
        HDC memory = CreateCompatibleDC(nullptr);
        SelectObject(memory, CreateCompatibleBitmap(GetDC(window), 8, 8));
        SelectObject(memory, ours);
        SelectObject(memory, CreatePen(PS_SOLID, 3, RGB(0, 0, 0)));
        CreateFontW(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"Arial");
    });
    const sim::gdi::Live before = sim::gdi::live(other);
    // Two GetDC calls and the memory DC make 3; the bitmap, pen and font bring the total to 6. The
    // brush ours belongs to the "app" process and is not counted.
    EXPECT_EQ(before.dcs, 3u);
    EXPECT_EQ(before.total(), 6u);
    EXPECT_FALSE(DeleteObject(ours)); // selected into the other process's DC

    sim::process::exitProcess(other);
    EXPECT_EQ(sim::gdi::live(other).total(), 0u);
    // This delete is needed as well as checked: the brush is owned by the fixture's process, and
    // TearDown expects no objects left there.
    EXPECT_TRUE(DeleteObject(ours)); // let go when that DC went
}

} // namespace
} // namespace painttest

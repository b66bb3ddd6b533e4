// Lines and curves: which pixels a thin line covers, the width and caps of wide pens, Bezier curves,
// and the routing cables' four strokes.
#include "tests/platform_gdi/gdi_fixture.h"

#include <gmock/gmock.h>

#include <set>
#include <utility>

namespace gditest {
namespace {

using Points = std::set<std::pair<int, int>>;

// Collects the (x, y) of the pixels that differ from the background, so a test can compare a whole
// stroke as a set. The image is fetched once before the loops because Surface::image returns a
// copy, and Surface::at would make one for each pixel.
Points Lit(const Surface& s, std::uint32_t background = kWhite) {
    Points lit;
    const sim::gdi::Image image = s.image();
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            if (image.at(x, y) != background)
                lit.insert({x, y});
    return lit;
}

// The tests draw on white surfaces and look at what changed, mostly through Lit. Where no pen is
// selected, the DC's default black one draws. A pen made by a test is taken out of the DC before
// it is deleted, or the deletion would be refused and TearDown would report the pen.
class LinesTest : public GdiTest {};

TEST_F(LinesTest, AThinLineCoversItsStartAndLeavesItsEnd) {
    struct Case {
        POINT from, to;
        Points expected;
    };
    // The sloped case shows the rounding: from (6, 0) to (0, 2) y grows by a third per column,
    // giving 0, 0.33, 0.67, 1, 1.33, 1.67, which round to rows 0, 0, 1, 1, 1, 2. A line whose
    // start is its end covers nothing. The last case spans 200 million columns, of which the seven
    // on the bitmap are lit.
    const Case cases[] = {
        {{0, 2}, {4, 2}, {{0, 2}, {1, 2}, {2, 2}, {3, 2}}},
        {{2, 4}, {2, 1}, {{2, 4}, {2, 3}, {2, 2}}},
        {{0, 0}, {3, 3}, {{0, 0}, {1, 1}, {2, 2}}},
        {{6, 0}, {0, 2}, {{6, 0}, {5, 0}, {4, 1}, {3, 1}, {2, 1}, {1, 2}}},
        {{1, 1}, {1, 1}, {}},
        {{-100000000, 2},
         {100000000, 2},
         {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}}}, // far out
    };
    for (const Case& c : cases) {
        Surface s(7, 5, std::vector<std::uint32_t>(35, kWhite));
        POINT previous{};
        MoveToEx(s.dc(), c.from.x, c.from.y, &previous);
        EXPECT_TRUE(LineTo(s.dc(), c.to.x, c.to.y));
        EXPECT_EQ(Lit(s), c.expected) << c.from.x << "," << c.from.y << " to " << c.to.x << "," << c.to.y;
        // MoveToEx hands back the position it replaces, which serves here to read where LineTo
        // left it.
        MoveToEx(s.dc(), 0, 0, &previous);
        EXPECT_EQ(previous.x, c.to.x); // LineTo moved the current position to its end
        EXPECT_EQ(previous.y, c.to.y);
    }
}

TEST_F(LinesTest, AWidePenCoversItsWidthWithItsEndCaps) {
    struct Case {
        const char* name;
        DWORD cap;
        int centreRowLeft; // leftmost pixel of the middle row
        int edgeRowLeft;   // of the outermost row
    };
    // The line starts at x 5 with a half width of 2.5. The round cap reaches back to 2.5 on the
    // middle row, so pixel 3 is first; two rows away it reaches sqrt(6.25 - 4) = 1.5, so pixel 4
    // is first. The flat cap stops at 5 on both rows, and the square one starts at 3 on both.
    const Case cases[] = {
        {"round", PS_ENDCAP_ROUND, 3, 4}, {"flat", PS_ENDCAP_FLAT, 5, 5}, {"square", PS_ENDCAP_SQUARE, 3, 3}};
    for (const Case& c : cases) {
        Surface s(21, 21, std::vector<std::uint32_t>(21 * 21, kWhite));
        const LOGBRUSH brush{BS_SOLID, RGB(0, 0, 0), 0};
        HPEN pen = ExtCreatePen(PS_GEOMETRIC | PS_SOLID | c.cap, 5, &brush, 0, nullptr);
        HGDIOBJ old = SelectObject(s.dc(), pen);
        MoveToEx(s.dc(), 5, 10, nullptr);
        LineTo(s.dc(), 15, 10);
        SelectObject(s.dc(), old);
        DeleteObject(pen);
        const Points lit = Lit(s);
        // Both start outside the 21 rows, so a stroke that lit nothing fails the checks below.
        int top = 99, bottom = -1;
        for (auto [x, y] : lit) {
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
        // Five rows centred on row 10 are rows 8 to 12.
        EXPECT_EQ(top, 8) << c.name;
        EXPECT_EQ(bottom, 12) << c.name;
        auto leftmost = [&](int row) {
            for (int x = 0; x < 21; ++x)
                if (lit.count({x, row}))
                    return x;
            return -1;
        };
        EXPECT_EQ(leftmost(10), c.centreRowLeft) << c.name;
        EXPECT_EQ(leftmost(8), c.edgeRowLeft) << c.name;
        // The line from 5 to 15 is symmetric about column 10, so the right end must be at 20 minus
        // the left end: 17 for a round cap, 15 for a flat one.
        EXPECT_TRUE(lit.count({20 - leftmost(10), 10})) << c.name;
    }
}

TEST_F(LinesTest, ABezierCurveRunsFromItsStartTowardItsControlPointsToItsEnd) {
    Surface s(24, 16, std::vector<std::uint32_t>(24 * 16, kWhite));
    // Start, two control points, end. At the middle these weigh 1, 3, 3 and 1 eighths, so y is (2
    // + 36 + 36 + 2) / 8 = 9.5, the lowest the curve gets. That is why row 9 or 10 is accepted and
    // no pixel may lie below row 10.
    const POINT curve[] = {{2, 2}, {2, 12}, {20, 12}, {20, 2}};
    EXPECT_TRUE(PolyBezier(s.dc(), curve, 4));
    const Points lit = Lit(s);
    EXPECT_TRUE(lit.count({2, 2}));
    // The curve's middle is at 3/4 of the way down to its controls: y 9.5, x 11.5.
    EXPECT_TRUE(lit.count({11, 9}) || lit.count({11, 10}));
    for (auto [x, y] : lit) {
        EXPECT_GE(y, 2);
        EXPECT_LE(y, 10);
        EXPECT_GE(x, 2);
        EXPECT_LE(x, 20);
    }
    EXPECT_FALSE(PolyBezier(s.dc(), curve, 3)); // not 1 + 3n points
}

TEST_F(LinesTest, TheRoutingCablesFourStrokesDrawABrightCoreOnADarkRim) {
    // Geometric pens with round ends and bevelled joins, 10, 7, 4 and 1 pixels wide, ever brighter.
    Surface s(40, 40, std::vector<std::uint32_t>(40 * 40, kWhite));
    // All four points lie on row 20, so the curve is a straight stroke, and column 20 is far from
    // both caps.
    const POINT cable[] = {{5, 20}, {15, 20}, {25, 20}, {35, 20}};
    // The widest pen goes first, so each narrower one leaves a rim of the one before. Red rises by
    // 80 a layer: 0x00, 0x50, 0xA0, 0xF0.
    for (int layer = 0; layer < 4; ++layer) {
        const LOGBRUSH brush{BS_SOLID, RGB(static_cast<BYTE>(80 * layer), 0, 0), 0};
        HPEN pen = ExtCreatePen(0x11000, static_cast<DWORD>(10 - 3 * layer), &brush, 0, nullptr);
        HGDIOBJ old = SelectObject(s.dc(), pen);
        PolyBezier(s.dc(), cable, 4);
        SelectObject(s.dc(), old);
        DeleteObject(pen);
    }
    struct Row {
        int offset;
        std::uint32_t expected;
    };
    // An even width cannot be centred on a row and has its extra row above: width 4 covers offsets
    // -2 to 1, and width 10 reaches -5 above but 4 below. The odd width 7 covers -3 to 3.
    for (const Row& r : {Row{0, 0xF00000}, Row{1, 0xA00000}, Row{-2, 0xA00000}, Row{3, 0x500000},
                         Row{-3, 0x500000}, Row{4, 0}, Row{-5, 0}, Row{6, kWhite}, Row{-6, kWhite}})
        EXPECT_EQ(s.at(20, 20 + r.offset), r.expected) << "offset " << r.offset;
}

TEST_F(LinesTest, ANullPenDrawsNothingAndAMonochromeTargetTakesTheNearestOfBlackAndWhite) {
    Surface s(4, 1, std::vector<std::uint32_t>(4, kWhite));
    HGDIOBJ old = SelectObject(s.dc(), GetStockObject(NULL_PEN));
    MoveToEx(s.dc(), 0, 0, nullptr);
    LineTo(s.dc(), 4, 0);
    EXPECT_THAT(s.pixels(), ::testing::Each(kWhite));
    SelectObject(s.dc(), old);

    Surface mono(4, 1, {1, 1, 1, 1}, true);
    // Grey 100 is nearer to black than to white, so the two covered pixels become 0, and the end
    // pixel at x 2 stays white.
    HPEN dark = CreatePen(PS_SOLID, 1, RGB(100, 100, 100));
    old = SelectObject(mono.dc(), dark);
    MoveToEx(mono.dc(), 0, 0, nullptr);
    LineTo(mono.dc(), 2, 0);
    EXPECT_THAT(mono.pixels(), ::testing::ElementsAre(kBlack, kBlack, kWhite, kWhite));
    SelectObject(mono.dc(), old);
    DeleteObject(dark);
}

} // namespace
} // namespace gditest

// Fonts and text: extents from the font's metrics, ink inside them where the alignment puts them, the
// background mode, and DrawText's layout.
#include "tests/platform_gdi/gdi_fixture.h"

#include <gmock/gmock.h>

#include <cmath>

namespace gditest {
namespace {

struct Box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1; // right and bottom outside
    bool empty() const { return right < 0; }
};

// The bounding box of the pixels that differ from the background.
Box Ink(const Surface& s, std::uint32_t background) {
    Box b;
    const sim::gdi::Image image = s.image();
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            if (image.at(x, y) != background) {
                b.left = std::min(b.left, x);
                b.top = std::min(b.top, y);
                b.right = std::max(b.right, x + 1);
                b.bottom = std::max(b.bottom, y + 1);
            }
    return b;
}

class TextTest : public GdiTest {
protected:
    HFONT Font(int height, LONG weight = FW_NORMAL, const char16_t* face = u"Arial") {
        HFONT f = CreateFontW(height, 0, 0, 0, weight, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, face);
        fonts_.push_back(f);
        return f;
    }
    SIZE Extent(HDC dc, const std::u16string& text) {
        SIZE size{};
        EXPECT_TRUE(GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size));
        return size;
    }
    void TearDown() override {
        for (HFONT f : fonts_)
            DeleteObject(f);
        GdiTest::TearDown();
    }
    std::vector<HFONT> fonts_;
};

TEST_F(TextTest, ExtentsFollowTheFontsHeightAndAdvances) {
    Surface s(8, 8);
    HGDIOBJ old = SelectObject(s.dc(), Font(14));
    const SIZE mute = Extent(s.dc(), u"Mute");
    EXPECT_EQ(mute.cy, 14); // a positive height is the cell height
    EXPECT_GT(mute.cx, 14);
    EXPECT_LT(mute.cx, 40);
    EXPECT_EQ(Extent(s.dc(), u"MuteMute").cx, 2 * mute.cx);
    EXPECT_EQ(Extent(s.dc(), u"").cx, 0);
    EXPECT_GT(Extent(s.dc(), u"W").cx, Extent(s.dc(), u"i").cx); // proportional
    SelectObject(s.dc(), Font(-14));
    EXPECT_GT(Extent(s.dc(), u"Mute").cy, 14); // a negative height is the character height
    SelectObject(s.dc(), Font(14, FW_BOLD));
    EXPECT_GT(Extent(s.dc(), u"Mute").cx, mute.cx);
    SelectObject(s.dc(), Font(14, FW_NORMAL, u"No Such Face")); // unknown names take the sans-serif face
    EXPECT_EQ(Extent(s.dc(), u"Mute").cx, mute.cx);
    SIZE size{};
    EXPECT_FALSE(GetTextExtentPoint32W(s.dc(), nullptr, 3, &size));
    SelectObject(s.dc(), old);
}

TEST_F(TextTest, CentredTextDrawsItsInkInsideItsCell) {
    // The text button: light grey on black, centred on x 20 with its top at y 1, transparent.
    Surface s(40, 14);
    HGDIOBJ old = SelectObject(s.dc(), Font(14));
    SetBkMode(s.dc(), TRANSPARENT);
    SetTextColor(s.dc(), RGB(0xDB, 0xDB, 0xDB));
    SetTextAlign(s.dc(), TA_CENTER);
    ASSERT_TRUE(TextOutW(s.dc(), 20, 1, u"Mute", 4));
    const SIZE extent = Extent(s.dc(), u"Mute");
    const Box ink = Ink(s, kBlack);
    ASSERT_FALSE(ink.empty());
    EXPECT_GE(ink.left, 20 - extent.cx / 2);
    EXPECT_LE(ink.right, 20 - extent.cx / 2 + extent.cx);
    EXPECT_GE(ink.top, 1);
    EXPECT_LE(ink.bottom, 1 + extent.cy);
    EXPECT_LE(std::abs((ink.left + ink.right) - 40), 3); // centred within a pixel or so
    // The brightest ink is the text colour.
    std::uint32_t brightest = 0;
    for (std::uint32_t p : s.pixels())
        brightest = std::max(brightest, p);
    EXPECT_EQ(brightest, 0xDBDBDBu);
    SelectObject(s.dc(), old);
}

TEST_F(TextTest, AlignmentsPlaceTheCellAndOpaqueModeFillsIt) {
    struct Case {
        const char* name;
        UINT align;
        int x, y;      // where the text is drawn
        int left, top; // where its cell must then be
    };
    Surface probe(4, 4);
    HGDIOBJ oldProbe = SelectObject(probe.dc(), Font(20));
    const SIZE e = Extent(probe.dc(), u"Ag");
    SelectObject(probe.dc(), oldProbe);
    // The face's share of the cell above the baseline (its Windows ascent and descent are 1854 and 434).
    const int ascent = static_cast<int>(std::lround(20 * 1854 / 2288.0));
    const Case cases[] = {
        {"left top", TA_LEFT | TA_TOP, 5, 5, 5, 5},
        {"right", TA_RIGHT | TA_TOP, 55, 5, 55 - e.cx, 5},
        {"centre", TA_CENTER | TA_TOP, 30, 5, 30 - e.cx / 2, 5},
        {"bottom", TA_LEFT | TA_BOTTOM, 5, 35, 5, 35 - e.cy},
        {"baseline", TA_LEFT | TA_BASELINE, 5, 30, 5, 30 - ascent},
    };
    for (const Case& c : cases) {
        Surface s(60, 40);
        HGDIOBJ old = SelectObject(s.dc(), Font(20));
        SetBkMode(s.dc(), OPAQUE);
        SetBkColor(s.dc(), Ref(kBlue));
        SetTextColor(s.dc(), Ref(kWhite));
        SetTextAlign(s.dc(), c.align);
        TextOutW(s.dc(), c.x, c.y, u"Ag", 2);
        const Box cell = Ink(s, kBlack);
        EXPECT_EQ(cell.left, c.left) << c.name;
        EXPECT_EQ(cell.top, c.top) << c.name;
        EXPECT_EQ(cell.right - cell.left, e.cx) << c.name;
        EXPECT_EQ(cell.bottom - cell.top, e.cy) << c.name;
        SelectObject(s.dc(), old);
    }
}

TEST_F(TextTest, DrawTextLaysOutLinesInItsRectangle) {
    Surface s(100, 60);
    HGDIOBJ old = SelectObject(s.dc(), Font(16));
    SetBkMode(s.dc(), TRANSPARENT);
    SetTextColor(s.dc(), Ref(kWhite));
    const SIZE one = Extent(s.dc(), u"Level");

    // Measuring: the extent of the text, and "&" marks take no room.
    RECT r{10, 10, 10, 10};
    std::u16string text = u"Lev&el";
    EXPECT_EQ(DrawTextW(s.dc(), text.c_str(), -1, &r, DT_CALCRECT | DT_SINGLELINE), one.cy);
    EXPECT_EQ(r.right - r.left, one.cx);
    EXPECT_EQ(r.bottom - r.top, one.cy);
    r = {0, 0, 0, 0};
    DrawTextW(s.dc(), u"A&&B", -1, &r, DT_CALCRECT);
    EXPECT_EQ(r.right, Extent(s.dc(), u"A&B").cx);
    r = {0, 0, 0, 0};
    EXPECT_EQ(DrawTextW(s.dc(), u"a\r\nb\nc", -1, &r, DT_CALCRECT), 3 * one.cy);
    r = {0, 0, 30, 0};
    EXPECT_EQ(DrawTextW(s.dc(), u"Level Level", -1, &r, DT_CALCRECT | DT_WORDBREAK), 2 * one.cy);

    // Centred both ways on one line: the ink sits in the middle of the rectangle.
    RECT box{0, 0, 100, 60};
    const int answer = DrawTextW(s.dc(), u"Level", -1, &box, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
    EXPECT_EQ(answer, (60 - one.cy) / 2 + one.cy);
    const Box ink = Ink(s, kBlack);
    EXPECT_LE(std::abs((ink.left + ink.right) - 100), 3);
    EXPECT_GE(ink.top, (60 - one.cy) / 2);
    EXPECT_LE(ink.bottom, (60 - one.cy) / 2 + one.cy);

    // Clipped to the rectangle unless DT_NOCLIP.
    Surface clipped(100, 20);
    SelectObject(clipped.dc(), Font(16));
    SetTextColor(clipped.dc(), Ref(kWhite));
    SetBkMode(clipped.dc(), TRANSPARENT);
    RECT narrow{0, 0, 12, 20};
    DrawTextW(clipped.dc(), u"Level", -1, &narrow, DT_SINGLELINE);
    EXPECT_LE(Ink(clipped, kBlack).right, 12);
    DrawTextW(clipped.dc(), u"Level", -1, &narrow, DT_SINGLELINE | DT_NOCLIP);
    EXPECT_GT(Ink(clipped, kBlack).right, 12);
    SelectObject(clipped.dc(), old);
    SelectObject(s.dc(), old);
}

} // namespace
} // namespace gditest

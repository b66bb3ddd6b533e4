// Block transfers on small bitmaps: raster operations, monochrome and colour conversion, the control
// library's masked drawing, clipping, scaling, transparent copies and fills.
#include "tests/platform_gdi/gdi_fixture.h"

#include <gmock/gmock.h>

namespace gditest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Each test draws through a DC of its own Surfaces and compares the pixels read back, so no state
// passes from one test to the next. Pixels are written as 0x00RRGGBB, while GDI calls take a
// COLORREF with red in the low byte; Ref converts between them. Objects a test creates itself must
// be deselected and deleted before it ends, because the fixture's TearDown fails on what is still
// alive.
class BlitTest : public GdiTest {};

TEST_F(BlitTest, RasterOperationsCombinePatternSourceAndDestination) {
    constexpr std::uint32_t S = 0x12F0A5, D = 0x3C0FFF, P = 0x00FF00;
    struct Case {
        const char* name;
        DWORD rop;
        std::uint32_t expected;
    };
    // The inverted results are masked to 24 bits because ~ also sets the top byte, which surface
    // pixels keep at zero. SRCERASE, for example, gives 0x12F0A5 & ~0x3C0FFF = 0x02F000, and
    // PATINVERT gives 0x00FF00 ^ 0x3C0FFF = 0x3CF0FF.
    const Case cases[] = {
        {"SRCCOPY", SRCCOPY, S},
        {"SRCAND", SRCAND, S & D},
        {"SRCPAINT", SRCPAINT, S | D},
        {"SRCINVERT", SRCINVERT, S ^ D},
        {"SRCERASE", SRCERASE, S & ~D & 0xFFFFFF},
        {"NOTSRCCOPY", NOTSRCCOPY, ~S & 0xFFFFFF},
        {"NOTSRCERASE", NOTSRCERASE, ~(S | D) & 0xFFFFFF},
        {"MERGEPAINT", MERGEPAINT, (~S | D) & 0xFFFFFF},
        {"DSTINVERT", DSTINVERT, ~D & 0xFFFFFF},
        {"PATCOPY", PATCOPY, P},
        {"PATINVERT", PATINVERT, P ^ D},
        {"BLACKNESS", BLACKNESS, 0},
        {"WHITENESS", WHITENESS, 0xFFFFFF},
    };
    HBRUSH brush = CreateSolidBrush(Ref(P));
    for (const Case& c : cases) {
        // Fresh surfaces for each case, since the transfer overwrites the destination that the
        // next case has to start from.
        Surface source(1, 1, {S}), dest(1, 1, {D});
        HGDIOBJ old = SelectObject(dest.dc(), brush);
        EXPECT_TRUE(BitBlt(dest.dc(), 0, 0, 1, 1, source.dc(), 0, 0, c.rop)) << c.name;
        EXPECT_EQ(dest.at(0, 0), c.expected) << c.name;
        // The brush must be out of the DC before DeleteObject below, because a selected object is
        // not deleted.
        SelectObject(dest.dc(), old);
    }
    DeleteObject(brush);
}

TEST_F(BlitTest, MonochromeAndColourConvertByTheDcColours) {
    // Colour to monochrome: the source DC's background colour becomes white, all else black.
    Surface colour(4, 1, {kMagenta, kRed, kMagenta, kWhite});
    Surface mask(4, 1, {}, true);
    // The match is exact: of magenta, red, magenta and white only the two magentas become white in
    // the mask, and even the white pixel turns black.
    SetBkColor(colour.dc(), Ref(kMagenta));
    BitBlt(mask.dc(), 0, 0, 4, 1, colour.dc(), 0, 0, SRCCOPY);
    EXPECT_THAT(mask.pixels(), ElementsAre(kWhite, kBlack, kWhite, kBlack));
    // Monochrome to colour: black takes the destination's text colour, white its background colour.
    Surface out(4, 1);
    // For this direction the colours are read from the destination DC, so they are set on out and
    // not on the mask.
    SetTextColor(out.dc(), Ref(kBlue));
    SetBkColor(out.dc(), Ref(kGreen));
    BitBlt(out.dc(), 0, 0, 4, 1, mask.dc(), 0, 0, SRCCOPY);
    EXPECT_THAT(out.pixels(), ElementsAre(kGreen, kBlue, kGreen, kBlue));
}

TEST_F(BlitTest, TheMaskedDrawingOfTheControlLibraryLeavesTheKeyColourTransparent) {
    // The steps by which the control library draws an image with its pixel (0, 0) as the key colour.
    Surface image(3, 2, {kMagenta, kRed, kMagenta, kGreen, kMagenta, kBlue});
    Surface dest(3, 2, {0x101010, 0x202020, 0x303030, 0x404040, 0x505050, 0x606060});
    HDC maskDc = CreateCompatibleDC(dest.dc());
    HBITMAP mask = CreateBitmap(3, 2, 1, 1, nullptr);
    HGDIOBJ oldMask = SelectObject(maskDc, mask);
    const COLORREF key = GetPixel(image.dc(), 0, 0);
    EXPECT_EQ(key, Ref(kMagenta));
    const COLORREF oldBk = SetBkColor(image.dc(), key);
    // The mask is now 1 where the image has the key colour and 0 elsewhere. This copy writes all
    // of it, so the bitmap needed no initial bits.
    BitBlt(maskDc, 0, 0, 3, 2, image.dc(), 0, 0, SRCCOPY);
    // The old background colour has to be back before the SRCAND into the image, which expands the
    // mask's ones to that colour. With magenta still set, the green pixel would become 0x00FF00 &
    // 0xFF00FF = 0.
    SetBkColor(image.dc(), oldBk);
    // Inverted in place, the mask is 0 at key pixels and 1 at the pixels to draw.
    BitBlt(maskDc, 0, 0, 3, 2, maskDc, 0, 0, NOTSRCCOPY);
    // Blackens the key pixels of the image and keeps the others, so that the final OR adds nothing
    // where the image is transparent.
    BitBlt(image.dc(), 0, 0, 3, 2, maskDc, 0, 0, SRCAND);
    // Turned back, the mask keeps the destination under key pixels and clears it under drawn ones,
    // ready for the OR.
    BitBlt(maskDc, 0, 0, 3, 2, maskDc, 0, 0, NOTSRCCOPY);
    BitBlt(dest.dc(), 0, 0, 3, 2, maskDc, 0, 0, SRCAND);
    // Each pixel now has one side at zero: the first is 0x101010 | 0, the second 0 | kRed.
    BitBlt(dest.dc(), 0, 0, 3, 2, image.dc(), 0, 0, SRCPAINT);
    EXPECT_THAT(dest.pixels(), ElementsAre(0x101010, kRed, 0x303030, kGreen, 0x505050, kBlue));
    // The method alters its source: the key pixels of the image stay black afterwards.
    EXPECT_THAT(image.pixels(), ElementsAre(kBlack, kRed, kBlack, kGreen, kBlack, kBlue));
    SelectObject(maskDc, oldMask);
    DeleteObject(mask);
    DeleteDC(maskDc);
}

TEST_F(BlitTest, TransfersAreClippedToBothBitmaps) {
    Surface source(2, 2, {1, 2, 3, 4});
    struct Case {
        int x, y, width, height, sourceX, sourceY;
        std::vector<std::uint32_t> expected; // 3 x 3 destination, 0 where untouched
    };
    // Clipping one side moves the other by the same amount. With the destination at (-1, -1), the
    // first visible pixel (0, 0) takes source (1, 1), which is 4; with the source at (-1, -1), its
    // pixel 1 lands at (1 + 1, 1 + 1). A transfer clipped to nothing still succeeds.
    const Case cases[] = {
        {0, 0, 2, 2, 0, 0, {1, 2, 0, 3, 4, 0, 0, 0, 0}},
        {2, 2, 2, 2, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 1}},   // past the destination's corner
        {-1, -1, 2, 2, 0, 0, {4, 0, 0, 0, 0, 0, 0, 0, 0}}, // before it
        {0, 0, 3, 3, 1, 1, {4, 0, 0, 0, 0, 0, 0, 0, 0}},   // past the source's corner
        {1, 1, 2, 2, -1, -1, {0, 0, 0, 0, 0, 0, 0, 0, 1}}, // before it
        {0, 0, 0, 2, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0}},   // empty
    };
    for (const Case& c : cases) {
        Surface dest(3, 3);
        EXPECT_TRUE(
            BitBlt(dest.dc(), c.x, c.y, c.width, c.height, source.dc(), c.sourceX, c.sourceY, SRCCOPY));
        EXPECT_THAT(dest.pixels(), ElementsAreArray(c.expected)) << c.x << "," << c.y;
    }
    Surface dest(3, 3);
    // BitBlt does not mirror: a negative width is refused and draws nothing, unlike in StretchBlt.
    EXPECT_FALSE(BitBlt(dest.dc(), 2, 0, -2, 2, source.dc(), 0, 0, SRCCOPY));
    EXPECT_THAT(dest.pixels(), ::testing::Each(0u));
}

TEST_F(BlitTest, AnOverlappingTransferWithinOneBitmapReadsTheOldPixels) {
    Surface s(4, 1, {1, 2, 3, 4});
    // Copying left to right in place would read pixels already written and give 1, 1, 1, 1.
    BitBlt(s.dc(), 1, 0, 3, 1, s.dc(), 0, 0, SRCCOPY);
    EXPECT_THAT(s.pixels(), ElementsAre(1, 1, 2, 3));
}

TEST_F(BlitTest, StretchBltScalesByNearestPixelAndMirrorsOnANegativeExtent) {
    Surface source(2, 1, {kRed, kBlue});
    Surface wide(4, 2);
    StretchBlt(wide.dc(), 0, 0, 4, 2, source.dc(), 0, 0, 2, 1, SRCCOPY);
    EXPECT_THAT(wide.pixels(), ElementsAre(kRed, kRed, kBlue, kBlue, kRed, kRed, kBlue, kBlue));
    Surface mirrored(2, 1);
    // A start of 2 with width -2 covers columns 1 and 0, so the source's first pixel lands in
    // column 1.
    StretchBlt(mirrored.dc(), 2, 0, -2, 1, source.dc(), 0, 0, 2, 1, SRCCOPY);
    EXPECT_THAT(mirrored.pixels(), ElementsAre(kBlue, kRed));
    Surface shrunk(1, 1);
    StretchBlt(shrunk.dc(), 0, 0, 1, 1, wide.dc(), 0, 0, 4, 2, SRCCOPY);
    EXPECT_EQ(shrunk.at(0, 0), kBlue); // the middle of 4 x 2 falls on its third column
}

TEST_F(BlitTest, TransparentBltLeavesTheKeyColourAndScales) {
    Surface source(2, 1, {kMagenta, kGreen});
    Surface dest(4, 1, {1, 2, 3, 4});
    // Each source pixel spans two columns: the magenta one leaves 1 and 2 in place, the green one
    // replaces 3 and 4.
    EXPECT_TRUE(TransparentBlt(dest.dc(), 0, 0, 4, 1, source.dc(), 0, 0, 2, 1, Ref(kMagenta)));
    EXPECT_THAT(dest.pixels(), ElementsAre(1, 2, kGreen, kGreen));
    EXPECT_FALSE(TransparentBlt(dest.dc(), 0, 0, -1, 1, source.dc(), 0, 0, 2, 1, 0));
}

TEST_F(BlitTest, FillRectTakesBrushesAndSystemColourIndexes) {
    Surface s(3, 2);
    HBRUSH red = CreateSolidBrush(Ref(kRed));
    // Right and bottom edges are exclusive: left covers column 0 of both rows, rest covers columns
    // 1 and 2 of the top row, and empty has no width.
    const RECT left{0, 0, 1, 2}, rest{1, 0, 3, 1}, empty{2, 1, 2, 2}, all{0, 0, 3, 2};
    EXPECT_NE(FillRect(s.dc(), &left, red), 0);
    // A system colour is passed as its index plus one in place of a handle, which keeps index 0
    // distinct from a null brush.
    EXPECT_NE(
        FillRect(s.dc(), &rest, reinterpret_cast<HBRUSH>(static_cast<std::uintptr_t>(COLOR_WINDOW + 1))), 0);
    EXPECT_NE(FillRect(s.dc(), &empty, red), 0);
    // The null brush answers 0 and paints nothing; had it painted, the pixels checked below would
    // differ.
    EXPECT_EQ(FillRect(s.dc(), &all, static_cast<HBRUSH>(GetStockObject(NULL_BRUSH))), 0);
    ASSERT_EQ(GetSysColor(COLOR_WINDOW), RGB(255, 255, 255));
    const std::uint32_t window = kWhite;
    EXPECT_THAT(s.pixels(), ElementsAre(kRed, window, window, kRed, kBlack, kBlack));
    DeleteObject(red);
    EXPECT_TRUE(PatBlt(s.dc(), 0, 0, 3, 2, WHITENESS));
    EXPECT_FALSE(PatBlt(s.dc(), 0, 0, 3, 2, SRCCOPY)); // reads a source it has not
    EXPECT_THAT(s.pixels(), ::testing::Each(kWhite));
}

} // namespace
} // namespace gditest

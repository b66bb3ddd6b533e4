// GDI objects: selecting and deleting them, their records, the monochrome rule of compatible bitmaps,
// stock objects, and the accounting of what a process holds.
#include "tests/platform_gdi/gdi_fixture.h"

#include <gmock/gmock.h>

namespace gditest {
namespace {

// These tests follow the life of handles: what a selection returns, when a deletion is refused,
// and what is charged to the process. A selected object cannot be deleted, so the order of
// restoring, deleting and dropping the DC matters throughout. Every object made here must be gone
// at the end, since TearDown counts what is left.
class ObjectsTest : public GdiTest {};

TEST_F(ObjectsTest, SelectObjectAnswersWhatItReplacesAndASelectedObjectIsNotDeleted) {
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP a = CreateCompatibleBitmap(nullptr, 4, 3);
    HBITMAP b = CreateCompatibleBitmap(nullptr, 2, 2);
    HGDIOBJ original = SelectObject(dc, a);
    ASSERT_NE(original, nullptr); // the DC's own 1 x 1 bitmap
    EXPECT_FALSE(DeleteObject(a));
    // Selecting b gives back a and releases it, which is why the same deletion that failed above
    // succeeds below.
    EXPECT_EQ(SelectObject(dc, b), a);
    HDC other = CreateCompatibleDC(nullptr);
    // The refused selection leaves b where it was, in dc, as the later restore of the original
    // shows.
    EXPECT_EQ(SelectObject(other, b), nullptr); // a bitmap is in one DC at a time
    EXPECT_TRUE(DeleteObject(a));
    EXPECT_EQ(SelectObject(dc, original), b);

    HPEN pen = CreatePen(PS_SOLID, 1, RGB(1, 2, 3));
    HGDIOBJ oldPen = SelectObject(dc, pen);
    EXPECT_EQ(oldPen, GetStockObject(BLACK_PEN));
    EXPECT_FALSE(DeleteObject(pen));
    // The pen is released, not destroyed, so it still has to be deleted by its owner on the next
    // line.
    EXPECT_TRUE(DeleteDC(dc)); // deleting the DC frees what it had selected
    EXPECT_TRUE(DeleteObject(pen));
    EXPECT_TRUE(DeleteObject(b));
    EXPECT_TRUE(DeleteDC(other));

    EXPECT_EQ(SelectObject(dc, GetStockObject(WHITE_BRUSH)), nullptr); // the DC is gone
    // A handle already deleted is refused the second time.
    EXPECT_FALSE(DeleteObject(b));
    EXPECT_TRUE(DeleteObject(GetStockObject(BLACK_BRUSH))); // stock objects stay
    EXPECT_NE(GetStockObject(BLACK_BRUSH), nullptr);
}

TEST_F(ObjectsTest, GetObjectDescribesBitmapsBrushesAndFonts) {
    HBITMAP colour = CreateCompatibleBitmap(nullptr, 29, 164);
    BITMAP info{};
    // A null buffer asks only for the size of the record.
    EXPECT_EQ(GetObjectW(colour, 0, nullptr), static_cast<int>(sizeof(BITMAP)));
    // A buffer one byte short is refused with 0, not filled in part.
    EXPECT_EQ(GetObjectW(colour, sizeof info - 1, &info), 0);
    ASSERT_EQ(GetObjectW(colour, sizeof info, &info), static_cast<int>(sizeof(BITMAP)));
    EXPECT_EQ(info.bmWidth, 29);
    EXPECT_EQ(info.bmHeight, 164);
    EXPECT_EQ(info.bmBitsPixel, 32);

    HBRUSH brush = CreateSolidBrush(RGB(10, 20, 30));
    LOGBRUSH lb{};
    ASSERT_EQ(GetObjectW(brush, sizeof lb, &lb), static_cast<int>(sizeof lb));
    EXPECT_EQ(lb.lbStyle, BS_SOLID);
    EXPECT_EQ(lb.lbColor, RGB(10, 20, 30));

    HFONT font = CreateFontW(14, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, u"Arial");
    LOGFONTW lf{};
    ASSERT_EQ(GetObjectW(font, sizeof lf, &lf), static_cast<int>(sizeof lf));
    EXPECT_EQ(lf.lfHeight, 14);
    EXPECT_EQ(std::u16string(lf.lfFaceName), u"Arial");

    // A made-up value that is no GDI handle gets 0 and must not be followed as a pointer.
    EXPECT_EQ(GetObjectW(reinterpret_cast<HGDIOBJ>(0x12345670), sizeof info, &info), 0);
    for (HGDIOBJ o : {static_cast<HGDIOBJ>(colour), static_cast<HGDIOBJ>(brush), static_cast<HGDIOBJ>(font)})
        EXPECT_TRUE(DeleteObject(o));
}

TEST_F(ObjectsTest, ABitmapCompatibleWithAFreshMemoryDcIsMonochrome) {
    HDC memory = CreateCompatibleDC(nullptr);
    BITMAP info{};
    // A new memory DC holds a 1 x 1 monochrome bitmap, and compatible means like the bitmap now
    // selected. The same call on the same DC gives 32 bits once a colour bitmap is in it.
    HBITMAP mono = CreateCompatibleBitmap(memory, 8, 8);
    GetObjectW(mono, sizeof info, &info);
    EXPECT_EQ(info.bmBitsPixel, 1);
    HBITMAP colour = CreateCompatibleBitmap(nullptr, 8, 8);
    HGDIOBJ old = SelectObject(memory, colour);
    HBITMAP second = CreateCompatibleBitmap(memory, 8, 8);
    GetObjectW(second, sizeof info, &info);
    EXPECT_EQ(info.bmBitsPixel, 32);
    // An empty width and an excessive height both answer null, so neither leaves anything to
    // delete.
    EXPECT_EQ(CreateCompatibleBitmap(nullptr, 0, 8), nullptr);
    EXPECT_EQ(CreateCompatibleBitmap(nullptr, 8, 100000), nullptr);
    // Puts the first bitmap back so that colour is free when the loop deletes it.
    SelectObject(memory, old);
    for (HBITMAP b : {mono, colour, second})
        DeleteObject(b);
    DeleteDC(memory);
}

TEST_F(ObjectsTest, TheAccountingCountsWhatTheProcessHolds) {
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = CreateCompatibleBitmap(nullptr, 2, 2);
    HPEN pen = CreatePen(PS_SOLID, 3, 0);
    // The DC's own 1 x 1 bitmap and its default pen are not counted: one bitmap and one pen
    // appear, both made here, and the total is 3.
    const sim::gdi::Live live = sim::gdi::live(process_);
    EXPECT_EQ(live.dcs, 1u);
    EXPECT_EQ(live.bitmaps, 1u);
    EXPECT_EQ(live.pens, 1u);
    EXPECT_EQ(live.total(), 3u);
    // The count is kept per process, so nothing here is charged to the system process.
    EXPECT_EQ(sim::gdi::live(sim::process::systemProcess()).total(), 0u);
    DeleteDC(dc);
    DeleteObject(bitmap);
    DeleteObject(pen);
    EXPECT_EQ(sim::gdi::live(process_).total(), 0u);
}

TEST_F(ObjectsTest, PensRefuseStylesTheyCannotDraw) {
    const LOGBRUSH solid{BS_SOLID, 0, 0};
    EXPECT_EQ(ExtCreatePen(PS_COSMETIC | PS_SOLID, 3, &solid, 0, nullptr), nullptr); // cosmetic is 1 wide
    EXPECT_EQ(ExtCreatePen(PS_GEOMETRIC | 2 /* dotted */, 3, &solid, 0, nullptr), nullptr);
    const DWORD dashes[] = {2, 2};
    // Dash lengths belong to a user-defined style; with a solid one they are refused.
    EXPECT_EQ(ExtCreatePen(PS_GEOMETRIC | PS_SOLID, 3, &solid, 2, dashes), nullptr);
    EXPECT_EQ(ExtCreatePen(PS_GEOMETRIC | PS_SOLID, 3, nullptr, 0, nullptr), nullptr);
    // The only pen created in this test, and so the only one to delete.
    HPEN cable = ExtCreatePen(0x11000, 10, &solid, 0, nullptr); // geometric, solid, round ends, bevel joins
    EXPECT_NE(cable, nullptr);
    DeleteObject(cable);
}

} // namespace
} // namespace gditest

// The library's frame: its classes at start-up and shut-down, the bitmap cache, the linear mapping and
// the transparent copy.
#include "tests/panel_controls/controls_fixture.h"

#include "panel/controls/drawing.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace controlstest {
namespace {

TEST_F(ControlsTest, TheLibraryRegistersItsSixteenClassesAndTakesThemBackAtShutDown) {
    enum Cursor { Arrow, None };
    struct Case {
        LPCWSTR name;
        UINT style;
        Cursor cursor;
        bool icon, smallIcon;
    };
    const Case cases[] = {
        {u"Kel_DigitExClass", 0x4003, Arrow, false, false},
        {u"Kel_State3Class", 0x4003, Arrow, false, false},
        {u"Kel_State4Class", 0x4003, Arrow, false, false},
        {u"Kel_KnobClass", 0x400B, None, false, false}, // "psize" is not among the resources
        {u"Kel_VSClass", 0x400B, None, false, false},
        {u"Kel_SmallTextClass", 0x4003, Arrow, false, false},
        {u"Kel_DBLVSClass", 0x400B, Arrow, false, false},
        {u"Kel_PeakClass", 0x400B, Arrow, false, false},
        {u"Kel_PeakMonoClass", 0x400B, Arrow, false, false},
        {u"Kel_TextBtnClass", 0x4003, Arrow, false, false},
        {u"Kel_TextBtnBmpClass", 0x4003, Arrow, false, false},
        {u"Kel_TogleClass", 0x4003, Arrow, false, false},
        {u"Kel_PloomClass", 0x4003, Arrow, true, true},
        {u"Kel_PloomAdvanceClass", 0x4003, Arrow, true, false},
        {u"Kel_OutputRoutingClass", 0x4003, Arrow, true, false},
        {u"Kel_RoundVSClass", 0x400B, None, false, false},
    };
    HICON icon = LoadIconW(art(), MAKEINTRESOURCEW(129));
    ASSERT_NE(icon, nullptr);
    UINT previous = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "class " << std::distance(cases, &c) + 1);
        WNDCLASSEXW info{};
        info.cbSize = sizeof info;
        ASSERT_TRUE(GetClassInfoExW(art(), c.name, &info));
        EXPECT_EQ(info.style, c.style);
        EXPECT_EQ(info.cbClsExtra, 0);
        EXPECT_EQ(info.cbWndExtra, 4);
        EXPECT_EQ(info.hbrBackground, reinterpret_cast<HBRUSH>(static_cast<std::intptr_t>(COLOR_WINDOW + 1)));
        EXPECT_EQ(info.lpszMenuName, nullptr);
        EXPECT_EQ(info.hCursor, c.cursor == Arrow ? LoadCursorW(nullptr, IDC_ARROW) : nullptr);
        EXPECT_EQ(info.hIcon, c.icon ? icon : nullptr);
        if (c.smallIcon) {
            EXPECT_EQ(info.hIconSm, icon);
        }
        // Registered in the table's order: each class's atom follows the one before.
        const UINT atom = RegisterWindowMessageW(c.name); // class names and messages share atoms
        EXPECT_GT(atom, previous);
        previous = atom;
    }
    exitCustomControls();
    libraryUp_ = false;
    for (const Case& c : cases) {
        WNDCLASSEXW info{};
        info.cbSize = sizeof info;
        EXPECT_FALSE(GetClassInfoExW(art(), c.name, &info));
    }
    EXPECT_EQ(sim::gdi::live(process_).total(), 0u) << "the cache's bitmaps and the font go at shut-down";
}

TEST_F(ControlsTest, TheCacheLoadsEachNameOnceAndReportsAMissOnce) {
    HBITMAP thumb = loadBitmapCached(art(), u"IDB_FADER_ON");
    ASSERT_NE(thumb, nullptr);
    EXPECT_EQ(sim::gdi::bitmapOrigin(thumb), "IDB_FADER_ON");
    const std::size_t bitmaps = sim::gdi::live(process_).bitmaps;
    EXPECT_EQ(loadBitmapCached(art(), u"IDB_FADER_ON"), thumb);
    EXPECT_EQ(sim::gdi::live(process_).bitmaps, bitmaps) << "a second ask loads nothing";
    EXPECT_EQ(loadBitmapCached(art(), u"idb_fader_on"), nullptr) << "names compare case-sensitively";
    sim::desktop::takeMessageBoxes();

    // A miss shows the box once; the name then answers null at once.
    EXPECT_EQ(loadBitmapCached(art(), u"IDB_MISSING"), nullptr);
    std::vector<sim::desktop::MessageBox> boxes = sim::desktop::takeMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, nullptr);
    EXPECT_EQ(boxes[0].text, "IDB_MISSING");
    EXPECT_EQ(boxes[0].caption, "NotFound");
    EXPECT_EQ(boxes[0].type, MB_OK);
    EXPECT_EQ(loadBitmapCached(art(), u"IDB_MISSING"), nullptr);
    EXPECT_TRUE(sim::desktop::takeMessageBoxes().empty());
    // A null name, an empty one (it matches a free entry) and one the entries cannot hold whole.
    EXPECT_EQ(loadBitmapCached(art(), nullptr), nullptr);
    EXPECT_EQ(loadBitmapCached(art(), u""), nullptr);
    EXPECT_TRUE(sim::desktop::takeMessageBoxes().empty());
    EXPECT_EQ(loadBitmapCached(art(), u"IDB_FADER_ON_AND_A_NAME_TOO_LONG"), nullptr);
    EXPECT_EQ(sim::desktop::takeMessageBoxes().size(), 1u);
    // Another miss takes the failed name's entry; the failed name is then looked up (and missed) afresh.
    EXPECT_EQ(loadBitmapCached(art(), u"IDB_ALSO_MISSING"), nullptr);
    EXPECT_EQ(loadBitmapCached(art(), u"IDB_MISSING"), nullptr);
    EXPECT_EQ(sim::desktop::takeMessageBoxes().size(), 2u);

    // Files share the cache and its name space; one that cannot be read shows nothing.
    const std::string file = "s" + std::to_string(getpid()) + ".bmp";
    ASSERT_TRUE(sim::gdi::writePng(bitmap(u"IDB_FADER_OFF"), file));
    const std::u16string stem(file.begin(), file.end() - 4);
    HBITMAP fromFile = loadBitmapFileByStem(art(), stem.c_str());
    std::remove(file.c_str());
    ASSERT_NE(fromFile, nullptr);
    EXPECT_EQ(sim::gdi::bitmapPixels(fromFile)->pixels, bitmap(u"IDB_FADER_OFF").pixels);
    const std::u16string path(file.begin(), file.end());
    EXPECT_EQ(loadBitmapFileCached(art(), path.c_str()), fromFile) << "loaded once, though the file is gone";
    EXPECT_EQ(loadBitmapFileCached(art(), u"no-such-file.bmp"), nullptr);
    EXPECT_TRUE(sim::desktop::takeMessageBoxes().empty());
}

TEST_F(ControlsTest, AFullCacheAnswersNullForANewNameAndShowsNothing) {
    // The host background holds one entry already: 255 more fill the cache.
    for (int i = 0; i < kBitmapCacheEntries - 1; ++i) {
        const std::string name = "B" + std::to_string(i);
        const std::u16string wide(name.begin(), name.end());
        ASSERT_NE(loadBitmapCached(art(), wide.c_str()), nullptr) << name;
    }
    sim::desktop::takeMessageBoxes();
    const std::size_t bitmaps = sim::gdi::live(process_).bitmaps;
    EXPECT_EQ(loadBitmapCached(art(), u"B255"), nullptr);
    EXPECT_EQ(loadBitmapCached(art(), u"IDB_MISSING"), nullptr);
    EXPECT_TRUE(sim::desktop::takeMessageBoxes().empty());
    EXPECT_EQ(sim::gdi::live(process_).bitmaps, bitmaps);
    EXPECT_NE(loadBitmapCached(art(), u"B0"), nullptr) << "what is cached stays";
}

TEST(MapLinear, MapsLinearlyTruncatingTheQuotientTowardZero) {
    struct Case {
        LONG a, b, c, d, e, expected;
    };
    const Case cases[] = {
        {128, 0, 71, 141, 0, 64},   // 9088 / 141 = 64.45
        {0, 128, 71, 141, 0, 64},   // -64.45 truncates to -64 before 128 is added
        {128, 0, 0, 141, 0, 0},     // c = e gives b
        {128, 0, 141, 141, 0, 128}, // c = d gives a
        {128, 0, 282, 141, 0, 256}, // beyond d maps beyond a
        {128, 0, -141, 141, 0, -128},
        {128, 0, 155, 147, 0, 134},           // a fader's pointer above its travel
        {5, 1, 7, 7, 7, 1},                   // an empty range gives b
        {0x40000000, 0, 4, 1, 0, 0x7FFFFFFF}, // a quotient past 32 bits is limited
    };
    for (const Case& c : cases)
        EXPECT_EQ(mapLinear(c.a, c.b, c.c, c.d, c.e), c.expected)
            << c.a << ", " << c.b << ", " << c.c << ", " << c.d << ", " << c.e;
}

TEST_F(ControlsTest, TransparentBltLeavesTheDestinationWhereTheImageHasItsCornerColour) {
    constexpr std::uint32_t M = 0xFF00FF, R = 0xFF0000, K = 0x000000, W = 0xFFFFFF;
    // Magenta in its corner and elsewhere; black and white pixels are drawn like any other.
    const std::uint32_t image[3 * 4] = {M, R, M, K, //
                                        W, M, R, M, //
                                        M, K, W, M};
    const Image destination = hostPart({50, 100}, {6, 5});
    HDC screen = CreateCompatibleDC(nullptr);
    HBITMAP sourceBitmap = CreateBitmap(4, 3, 1, 32, image);
    HBITMAP targetBitmap = CreateBitmap(6, 5, 1, 32, destination.pixels.data());
    HDC source = CreateCompatibleDC(screen), target = CreateCompatibleDC(screen);
    HGDIOBJ oldSource = SelectObject(source, sourceBitmap), oldTarget = SelectObject(target, targetBitmap);
    transparentBlt(target, source, 1, 2, 4, 3);
    SelectObject(source, oldSource);
    SelectObject(target, oldTarget);
    Image expected = destination;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            if (image[y * 4 + x] != M)
                expected.pixels[std::size_t(y + 2) * 6 + x + 1] = image[y * 4 + x];
    EXPECT_EQ(difference(*sim::gdi::bitmapPixels(targetBitmap), expected), "");
    DeleteDC(source);
    DeleteDC(target);
    DeleteDC(screen);
    DeleteObject(sourceBitmap);
    DeleteObject(targetBitmap);
}

} // namespace
} // namespace controlstest

// Resources built into images: found by string and integer names in the image of a module handle,
// refused for unknown names and for handles that name no image; the panel's own resources at the sizes
// its windows rely on; strings, menu and dialog templates; bitmaps from files.
#include "tests/platform_gdi/gdi_fixture.h"

#include "platform/kernel/internal/utf16.h"
#include "platform/win32/internal/resources.h"

#include <gmock/gmock.h>

#include <dlfcn.h>

#include <fstream>
#include <set>

namespace gditest {
namespace {

namespace res = platform::win32::res;

// Three shared libraries stand in for program images: one with test resources, one with the
// panel's, one with none. They are loaded once for the suite, and their dlopen handles serve as
// the module handles passed to the resource calls. Bitmaps loaded from them belong to the caller
// and are deleted in each test, while shared icons and cursors are not.
class ResourcesTest : public GdiTest {
protected:
    static HINSTANCE Image(const char* name) {
        // RTLD_NOW makes an unresolved symbol fail here and not at a later call. RTLD_LOCAL keeps
        // each image's symbols out of the lookup of the others, so resources must be found through
        // the handle.
        void* image =
            dlopen((std::string(GDI_TEST_IMAGE_DIR "/lib") + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(image, nullptr) << dlerror();
        return static_cast<HINSTANCE>(image);
    }
    static void SetUpTestSuite() {
        test_ = Image("gdi_test_resources");
        panel_ = Image("gdi_test_panel_resources");
        none_ = Image("gdi_test_no_resources");
    }
    static SIZE SizeOf(HBITMAP bitmap) {
        BITMAP info{};
        GetObjectW(bitmap, sizeof info, &info);
        return {info.bmWidth, info.bmHeight};
    }
    // Loads a string into a buffer one unit larger than the stated capacity and filled with
    // question marks. The zero expected at index n must therefore have been written by
    // LoadStringW, also when the string is missing and n is 0.
    static std::u16string String(HINSTANCE instance, UINT id, int capacity = 100) {
        std::vector<char16_t> buffer(static_cast<std::size_t>(capacity) + 1, u'?');
        const int n = LoadStringW(instance, id, buffer.data(), capacity);
        EXPECT_EQ(buffer[static_cast<std::size_t>(n)], 0);
        return std::u16string(buffer.data(), static_cast<std::size_t>(n));
    }
    static inline HINSTANCE test_, panel_, none_;
};

TEST_F(ResourcesTest, ThePanelsBitmapsHaveTheSizesItsWindowsRelyOn) {
    struct Case {
        const char16_t* name;
        int width, height;
    };
    const Case cases[] = {
        {u"IDB_BAK_REV_A", 228, 290}, {u"IDB_FADER_OFF", 13, 17},  {u"IDB_FADER_ON", 13, 17},
        {u"IDB_PEAK", 9, 145},        {u"IDB_IN_MUTE_ON", 34, 18}, {u"IDB_IN_MUTE_OFF", 34, 18},
        {u"ABOUT_BMP", 420, 230},
    };
    for (const Case& c : cases) {
        HBITMAP b = LoadBitmapW(panel_, c.name);
        ASSERT_NE(b, nullptr) << platform::utf16::ToUtf8(c.name);
        const SIZE size = SizeOf(b);
        EXPECT_EQ(size.cx, c.width);
        EXPECT_EQ(size.cy, c.height);
        DeleteObject(b);
    }
    // The lit meter's rows can be counted: every row has a colour of its own.
    HBITMAP peak = LoadBitmapW(panel_, u"IDB_PEAK");
    // A copy of the pixels, independent of the bitmap.
    const sim::gdi::Image image = *sim::gdi::bitmapPixels(peak);
    std::set<std::uint32_t> rows;
    // Column 4 is the middle of the 9 columns; the set drops repeated colours, so 145 entries mean
    // that no two rows are alike.
    for (int y = 0; y < image.height; ++y)
        rows.insert(image.at(4, y));
    EXPECT_EQ(rows.size(), 145u);
    EXPECT_EQ(sim::gdi::bitmapOrigin(peak), "IDB_PEAK");
    DeleteObject(peak);
    // The lit and unlit thumbs differ.
    HBITMAP on = LoadBitmapW(panel_, u"IDB_FADER_ON"), off = LoadBitmapW(panel_, u"IDB_FADER_OFF");
    EXPECT_NE(sim::gdi::bitmapPixels(on)->pixels, sim::gdi::bitmapPixels(off)->pixels);
    DeleteObject(on);
    DeleteObject(off);
}

TEST_F(ResourcesTest, ResourcesAreFoundByNameAndIdAndRefusedOtherwise) {
    HBITMAP dot = LoadBitmapW(test_, u"DOT");
    ASSERT_NE(dot, nullptr);
    EXPECT_THAT(sim::gdi::bitmapPixels(dot)->pixels,
                ::testing::ElementsAre(kRed, kGreen, kBlue, kWhite, kBlack, kMagenta));
    DeleteObject(dot);
    // An integer name travels in the pointer argument itself, and the bitmap's origin reports it
    // as a number sign and the id.
    HBITMAP byId = LoadBitmapW(test_, MAKEINTRESOURCEW(300));
    ASSERT_NE(byId, nullptr);
    EXPECT_EQ(sim::gdi::bitmapOrigin(byId), "#300");
    DeleteObject(byId);
    HBITMAP fromLibrary = LoadBitmapW(test_, u"LIB_DOT"); // a resource the linked library brought
    EXPECT_NE(fromLibrary, nullptr);
    DeleteObject(fromLibrary);

    struct Refused {
        const char* why;
        HINSTANCE instance;
        LPCWSTR name;
    };
    // The row for a handle that names no image passes the address of this very array: non-null and
    // readable, but nothing that was loaded as an image. The row before the names of other types
    // shows that the text 300 does not find the bitmap with id 300.
    const Refused refused[] = {
        {"names compare with case", test_, u"dot"},
        {"an unknown name", test_, u"IDB_NOTHERE"},
        {"an unknown id", test_, MAKEINTRESOURCEW(301)},
        {"a string name is not an id", test_, u"300"},
        {"an icon is not a bitmap", test_, u"ICON_A"},
        {"an image without resources", none_, u"DOT"},
        {"a handle that names no image", reinterpret_cast<HINSTANCE>(const_cast<Refused*>(refused)), u"DOT"},
        {"no image", nullptr, u"DOT"},
        {"no name", test_, nullptr},
    };
    for (const Refused& r : refused)
        EXPECT_EQ(LoadBitmapW(r.instance, r.name), nullptr) << r.why;
}

TEST_F(ResourcesTest, IconsAndCursorsAreSharedAndTheSystemsOwnHaveANullInstance) {
    HICON icon = LoadIconW(panel_, MAKEINTRESOURCEW(129));
    ASSERT_NE(icon, nullptr);
    // A second load returns the same handle, not another copy.
    EXPECT_EQ(LoadIconW(panel_, MAKEINTRESOURCEW(129)), icon);
    const sim::gdi::Image pixels = *sim::gdi::iconPixels(icon);
    EXPECT_EQ(pixels.width, 32);
    // The top byte of an icon pixel is its alpha.
    EXPECT_EQ(pixels.at(0, 0) >> 24, 0u);     // a transparent corner
    EXPECT_EQ(pixels.at(16, 4) >> 24, 0xFFu); // an opaque middle
    // Destroying a shared icon answers true yet has no effect, as the pixels still being readable
    // shows.
    EXPECT_TRUE(DestroyIcon(icon));           // a shared icon stays
    EXPECT_NE(sim::gdi::iconPixels(icon), std::nullopt);

    EXPECT_NE(LoadCursorW(nullptr, IDC_ARROW), nullptr);
    EXPECT_NE(LoadCursorW(nullptr, IDC_HAND), nullptr);
    EXPECT_NE(LoadIconW(nullptr, IDI_APPLICATION), nullptr);
    EXPECT_EQ(LoadCursorW(panel_, u"psize"), nullptr); // the panel has no cursor of that name
    EXPECT_NE(LoadCursorW(test_, MAKEINTRESOURCEW(5)), nullptr);

    // Without the shared flag the icon is the caller's own, made at the requested 6 x 4. It alone
    // is counted as live, so the shared icons above are not charged to the process, and it has to
    // be destroyed before TearDown.
    HANDLE own = LoadImageW(test_, u"ICON_A", IMAGE_ICON, 6, 4, 0);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(sim::gdi::iconPixels(reinterpret_cast<HICON>(own))->width, 6);
    EXPECT_EQ(sim::gdi::live(process_).icons, 1u);
    EXPECT_TRUE(DestroyIcon(reinterpret_cast<HICON>(own)));
}

TEST_F(ResourcesTest, StringsAreCopiedTruncatedOrMissingAsEmpty) {
    EXPECT_EQ(String(panel_, 1), u"ORVANTIS VESKA-2 v1.0");
    EXPECT_EQ(String(panel_, 2), u"VESKA-2 Class");
    EXPECT_EQ(String(panel_, 6), u"Software\\ORVANTIS\\VESKA-2");
    EXPECT_EQ(String(test_, 3), u"Gr\u00fc\u00dfe, \"quoted\"\tand tab");
    EXPECT_EQ(String(test_, 900), u"from the library");
    EXPECT_EQ(String(test_, 2, 5), u"a st"); // capacity 5: four units and the terminator
    // A capacity of 1 has room for the terminator only.
    EXPECT_EQ(String(test_, 2, 1), u"");
    EXPECT_EQ(String(test_, 77), u"");
    EXPECT_EQ(String(none_, 1), u"");
    const char16_t* text = nullptr;
    // A capacity of 0 stores a pointer to the resource's own text in place of copying it. The
    // returned length is used to build the string, so no terminator is relied on.
    EXPECT_EQ(LoadStringW(test_, 1, reinterpret_cast<LPWSTR>(&text), 0), 3);
    EXPECT_EQ(std::u16string(text, 3), u"one");
}

TEST_F(ResourcesTest, MenuAndDialogTemplatesKeepTheirStructure) {
    const res::Entry* menu = platform::win32::FindResourceEntry(test_, res::Type::Menu, u"TESTMENU");
    ASSERT_NE(menu, nullptr);
    const res::MenuItem* items = platform::win32::MenuItemsOf(*menu);
    struct Expected {
        std::uint32_t flags, id;
        std::u16string text;
    };
    // The tree is stored flat, each popup followed at once by its children, and the end flag marks
    // the last item of a level. Deep ends the level of Inner; Inner was itself the last child of
    // &A, so the next item, Top, is back at the top level.
    const Expected expected[] = {
        {res::kMenuPopup, 0, u"&A"},
        {res::kMenuChecked, 10, u"First"},
        {res::kMenuSeparator, 0, u""},
        {res::kMenuPopup | res::kMenuEnd, 0, u"Inner"},
        {res::kMenuGrayed | res::kMenuEnd, 11, u"Deep"},
        {res::kMenuEnd, 12, u"Top"},
    };
    // The sizes must agree before the loop indexes both arrays.
    ASSERT_EQ(menu->size, std::size(expected));
    for (std::size_t i = 0; i < menu->size; ++i) {
        EXPECT_EQ(items[i].flags, expected[i].flags) << i;
        EXPECT_EQ(items[i].id, expected[i].id) << i;
        EXPECT_EQ(std::u16string(items[i].text), expected[i].text) << i;
    }
    const res::Entry* panelMenu =
        platform::win32::FindResourceEntry(panel_, res::Type::Menu, MAKEINTRESOURCEW(119));
    ASSERT_NE(panelMenu, nullptr);
    EXPECT_EQ(std::u16string(platform::win32::MenuItemsOf(*panelMenu)[1].text), u"Close &Window\tALT-F4");

    // The panel's menu has the number 119 too; the type keeps the two apart.
    const res::Entry* about =
        platform::win32::FindResourceEntry(panel_, res::Type::Dialog, MAKEINTRESOURCEW(119));
    ASSERT_NE(about, nullptr);
    const res::DialogTemplate& d = *platform::win32::DialogOf(*about);
    EXPECT_EQ(d.style, 0x80C800C0u);
    EXPECT_EQ(d.cx, 280);
    EXPECT_EQ(d.cy, 122);
    EXPECT_EQ(std::u16string(d.fontFace), u"System");
    EXPECT_EQ(d.fontPoints, 10);
    ASSERT_EQ(d.controlCount, 1u);
    EXPECT_EQ(d.controls[0].id, -1);
    EXPECT_EQ(d.controls[0].style, 0x5000020Eu);
    EXPECT_EQ(std::u16string(d.controls[0].text), u"ABOUT_BMP");
    EXPECT_EQ(platform::win32::FindResourceEntry(panel_, res::Type::Dialog, MAKEINTRESOURCEW(116)), nullptr);
}

// A 24-bit bottom-up BMP of width x 2 pixels: the first row red, the second blue.
std::string Bmp(int width, std::uint32_t declaredHeight = 2, std::size_t cut = 0) {
    // Rows are padded to a multiple of four bytes: at width 3 that is 9 bytes rounded up to 12,
    // and the file has 54 + 24 = 78.
    const std::size_t stride = (std::size_t(width) * 3 + 3) / 4 * 4;
    std::string f(54 + stride * 2, '\0');
    // Writes the low bytes of a value at an offset, lowest first, as the format stores its
    // numbers.
    auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            f[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    f[0] = 'B';
    f[1] = 'M';
    put(2, static_cast<std::uint32_t>(f.size()), 4);
    // The pixels start after a file header of 14 bytes and an info header of 40.
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, static_cast<std::uint32_t>(width), 4);
    // Only the header takes this height; the pixel data stays two rows, so a larger value promises
    // rows that are not in the file.
    put(22, declaredHeight, 4);
    put(26, 1, 2);
    put(28, 24, 2);
    for (int x = 0; x < width; ++x) {
        put(54 + x * 3, 0x0000FF, 3);          // the bottom row, stored first: blue (bytes B, G, R)
        put(54 + stride + x * 3, 0xFF0000, 3); // the top row: red
    }
    // Dropping bytes from the end cuts into the top row, which is stored last.
    return f.substr(0, f.size() - cut);
}

TEST_F(ResourcesTest, BitmapFilesAreReadWhenWellFormed) {
    const std::string good = GDI_TEST_OUTPUT_DIR "/good.bmp";
    std::ofstream(good, std::ios::binary) << Bmp(3);
    const std::u16string path = platform::utf16::FromUtf8(good);
    HANDLE loaded = LoadImageW(nullptr, path.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE);
    ASSERT_NE(loaded, nullptr);
    // Red comes first although it is stored last: the loader turns bottom-up rows into top-first
    // order.
    EXPECT_THAT(sim::gdi::bitmapPixels(reinterpret_cast<HBITMAP>(loaded))->pixels,
                ::testing::ElementsAre(kRed, kRed, kRed, kBlue, kBlue, kBlue));
    DeleteObject(loaded);

    struct Bad {
        const char* why;
        std::string bytes;
    };
    // The file cut by 5 has 73 of its 78 bytes. A height of 1000 would need 12000 bytes of pixels
    // where 24 are present. The largest height times 12 bytes a row exceeds 32 bits, so a size
    // computed in that width would wrap.
    const Bad bad[] = {
        {"cut short", Bmp(3, 2, 5)},
        {"taller than its pixels", Bmp(3, 1000)},
        {"absurdly tall", Bmp(3, 0x7FFFFFFF)},
        {"not a bitmap", "hello"},
    };
    for (const Bad& b : bad) {
        const std::string file = GDI_TEST_OUTPUT_DIR "/bad.bmp";
        // Each case replaces the whole file, so no bytes of a longer earlier one remain, and the
        // stream closes before the load.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << b.bytes;
        const std::u16string name = platform::utf16::FromUtf8(file);
        EXPECT_EQ(LoadImageW(nullptr, name.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE), nullptr) << b.why;
    }
    EXPECT_EQ(LoadImageW(nullptr, u"/no/such/file.bmp", IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE), nullptr);
}

} // namespace
} // namespace gditest

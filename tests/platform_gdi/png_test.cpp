// PNG files of pixels: a drawing written and read back unchanged, and malformed files refused.
#include "tests/platform_gdi/gdi_fixture.h"

#include <gmock/gmock.h>

#include <fstream>

namespace gditest {
namespace {

class PngTest : public GdiTest {};

// A small scene of everything the drawing layer does: a bitmap copied in, a transparent copy, a fill,
// lines, a curve and text.
void DrawScene(HDC dc) {
    HBRUSH sky = CreateSolidBrush(RGB(30, 40, 60));
    const RECT all{0, 0, 120, 80};
    FillRect(dc, &all, sky);
    DeleteObject(sky);
    Surface tile(8, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            SetPixel(tile.dc(), x, y, (x + y) % 2 ? RGB(255, 0, 255) : RGB(250, 200, 40));
    BitBlt(dc, 4, 4, 8, 8, tile.dc(), 0, 0, SRCCOPY);
    StretchBlt(dc, 16, 4, 16, 16, tile.dc(), 0, 0, 8, 8, SRCCOPY);
    TransparentBlt(dc, 36, 4, 16, 16, tile.dc(), 0, 0, 8, 8, RGB(255, 0, 255));
    const LOGBRUSH brush{BS_SOLID, RGB(0, 220, 220), 0};
    HPEN pen = ExtCreatePen(0x11000, 4, &brush, 0, nullptr);
    HGDIOBJ old = SelectObject(dc, pen);
    const POINT curve[] = {{60, 10}, {60, 40}, {110, 40}, {110, 10}};
    PolyBezier(dc, curve, 4);
    SelectObject(dc, GetStockObject(WHITE_PEN));
    MoveToEx(dc, 4, 30, nullptr);
    LineTo(dc, 50, 30);
    SelectObject(dc, old);
    DeleteObject(pen);
    HFONT font = CreateFontW(16, 0, 0, 0, FW_BOLD, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, u"Arial");
    old = SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(255, 255, 255));
    TextOutW(dc, 6, 50, u"VESKA-2", 7);
    SelectObject(dc, old);
    DeleteObject(font);
}

TEST_F(PngTest, ADrawingSurvivesARoundTripThroughAFile) {
    Surface scene(120, 80);
    DrawScene(scene.dc());
    const std::string path = GDI_TEST_OUTPUT_DIR "/scene.png";
    std::string error;
    ASSERT_TRUE(sim::gdi::writePng(scene.image(), path, &error)) << error;
    const std::optional<sim::gdi::Image> back = sim::gdi::readPng(path);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->width, 120);
    EXPECT_EQ(back->height, 80);
    std::vector<std::uint32_t> opaque = back->pixels;
    for (std::uint32_t& p : opaque) {
        EXPECT_EQ(p >> 24, 0xFFu);
        p &= 0xFFFFFF;
    }
    EXPECT_EQ(opaque, scene.pixels());
    // The scene shows what was drawn: the tile, its transparent copy over the sky, the curve, the text.
    EXPECT_EQ(back->color(4, 4), RGB(250, 200, 40));
    EXPECT_EQ(back->color(38, 4), RGB(30, 40, 60)); // a key-coloured pixel of the tile let the sky through
    EXPECT_EQ(back->color(60, 10), RGB(0, 220, 220));
}

TEST_F(PngTest, MalformedFilesAreRefused) {
    const std::string truncated = GDI_TEST_OUTPUT_DIR "/truncated.png";
    Surface small(4, 4);
    ASSERT_TRUE(sim::gdi::writePng(small.image(), truncated));
    std::ifstream in(truncated, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::ofstream(truncated, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() / 2);
    EXPECT_FALSE(sim::gdi::readPng(truncated).has_value());
    EXPECT_FALSE(sim::gdi::readPng(GDI_TEST_OUTPUT_DIR "/no-such-file.png").has_value());
    std::string error;
    EXPECT_FALSE(sim::gdi::writePng(sim::gdi::Image{2, 2, {1, 2, 3}}, truncated, &error));
    EXPECT_FALSE(error.empty());
}

} // namespace
} // namespace gditest

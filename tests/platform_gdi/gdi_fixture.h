// The fixture of the drawing layer's tests: a booted machine and one user process ("app") the test
// thread runs in; TearDown fails the test when the process leaves GDI objects alive. Surface is a
// memory DC with a bitmap of given pixels selected, for pixel tests.
#pragma once

#include "tests/support/machine_test.h"

#include "platform/sim/gdi.h"
#include "platform/sim/process.h"
#include "platform/win32/windows.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gditest {

// Pixel values as the surfaces hold them: 0x00RRGGBB.
inline constexpr std::uint32_t kBlack = 0x000000, kWhite = 0xFFFFFF, kRed = 0xFF0000, kGreen = 0x00FF00,
                               kBlue = 0x0000FF, kMagenta = 0xFF00FF;
inline COLORREF Ref(std::uint32_t pixel) {
    return RGB(static_cast<BYTE>(pixel >> 16), static_cast<BYTE>(pixel >> 8), static_cast<BYTE>(pixel));
}

class GdiTest : public veska::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        process_ = sim::process::create("app");
        current_.emplace(process_);
    }
    void TearDown() override {
        const sim::gdi::Live left = sim::gdi::live(process_);
        EXPECT_EQ(left.total(), 0u) << "dcs " << left.dcs << " bitmaps " << left.bitmaps << " brushes "
                                    << left.brushes << " pens " << left.pens << " fonts " << left.fonts
                                    << " icons " << left.icons;
        current_.reset();
        sim::process::exitProcess(process_);
        MachineTest::TearDown();
    }

    PEPROCESS process_ = nullptr;
    std::optional<sim::process::ScopedCurrent> current_;
};

// A width x height bitmap (colour, or monochrome with pixels 0 or 1 in `pixels`) selected into its own
// memory DC; rows top first.
class Surface {
public:
    Surface(int width, int height, std::vector<std::uint32_t> pixels = {}, bool mono = false)
        : width_(width), height_(height) {
        if (pixels.empty())
            pixels.assign(std::size_t(width) * height, mono ? 0 : kBlack);
        if (mono) {
            const std::size_t stride = (std::size_t(width) + 15) / 16 * 2;
            std::vector<std::uint8_t> bits(stride * height);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    if (pixels[std::size_t(y) * width + x] != 0)
                        bits[y * stride + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
            bitmap_ = CreateBitmap(width, height, 1, 1, bits.data());
        } else {
            bitmap_ = CreateBitmap(width, height, 1, 32, pixels.data());
        }
        dc_ = CreateCompatibleDC(nullptr);
        old_ = SelectObject(dc_, bitmap_);
    }
    ~Surface() {
        SelectObject(dc_, old_);
        DeleteObject(bitmap_);
        DeleteDC(dc_);
    }
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    HDC dc() const { return dc_; }
    HBITMAP bitmap() const { return bitmap_; }
    int width() const { return width_; }
    int height() const { return height_; }
    sim::gdi::Image image() const { return *sim::gdi::bitmapPixels(bitmap_); }
    std::vector<std::uint32_t> pixels() const { return image().pixels; }
    std::uint32_t at(int x, int y) const { return image().at(x, y); }

private:
    int width_, height_;
    HBITMAP bitmap_ = nullptr;
    HDC dc_ = nullptr;
    HGDIOBJ old_ = nullptr;
};

} // namespace gditest

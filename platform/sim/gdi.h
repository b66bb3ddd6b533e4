// Control API of the drawing layer, for the rig and tests: what GDI objects are alive, the pixels of a
// bitmap or of what a DC draws on, the resource a bitmap came from, and PNG files of pixels.
#pragma once

#include "platform/kernel/io_types.h"
#include "platform/win32/gdi_types.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::gdi {

struct Live {
    std::size_t dcs = 0, bitmaps = 0, brushes = 0, pens = 0, fonts = 0, icons = 0;
    std::size_t total() const { return dcs + bitmaps + brushes + pens + fonts + icons; }
};
// Objects made and not deleted (stock objects and shared icons not counted), of one process or of all.
Live live(PEPROCESS process = nullptr);

// Pixels as 0x00RRGGBB (0xAARRGGBB for icons), rows top first.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[std::size_t(y) * width + x]; }
    // The pixel as a COLORREF (0x00BBGGRR).
    COLORREF color(int x, int y) const;
};

// A bitmap's pixels; nullopt for a handle that is not a bitmap.
std::optional<Image> bitmapPixels(HBITMAP bitmap);
// The pixels of an icon or cursor, with alpha.
std::optional<Image> iconPixels(HICON icon);
// The resource name ("IDB_PEAK", "#129") or file a bitmap was loaded from, "" for one made by a program.
std::string bitmapOrigin(HBITMAP bitmap);

// Writes pixels as a PNG file, opaque or with the alpha in their top byte; false (and *error) when it
// cannot.
bool writePng(const Image& image, const std::string& path, std::string* error = nullptr, bool alpha = false);
// Reads a PNG file (alpha in the top byte); nullopt when it is not one.
std::optional<Image> readPng(const std::string& path);

} // namespace sim::gdi

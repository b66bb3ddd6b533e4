// The drawing layer's control API (contract in gdi.h), over the GDI's object table.
#include "platform/sim/gdi.h"
#include "platform/win32/internal/gdi_state.h"
#include "platform/win32/internal/png.h"

#include <fstream>
#include <iterator>

namespace sim::gdi {

namespace g = platform::gdi;

// Copies pixels, counts and origins out of the GDI's object table and carries images to and from
// PNG files. Lookups by handle hold the table's lock until the copy is made, and a handle of the
// wrong kind gives nullopt or an empty string. The top byte of a pixel may hold alpha, so it is
// masked off before the conversion to a COLORREF.
COLORREF Image::color(int x, int y) const {
    return g::ColorOf(at(x, y) & 0xFFFFFF);
}

Live live(PEPROCESS process) {
    const g::LiveCounts c = g::Live(process);
    // Filled by position, so this order must follow the fields of Live.
    return {c.dcs, c.bitmaps, c.brushes, c.pens, c.fonts, c.icons};
}

std::optional<Image> bitmapPixels(HBITMAP bitmap) {
    std::lock_guard lock(g::Lock());
    const g::Bitmap* b = g::FindAs<g::Bitmap>(bitmap, g::Kind::Bitmap);
    if (b == nullptr)
        return std::nullopt;
    // The returned Image is built before the lock is released, so no drawing under that lock can
    // change the pixels halfway.
    return Image{b->surface->width, b->surface->height, b->surface->pixels};
}

std::optional<Image> iconPixels(HICON icon) {
    std::lock_guard lock(g::Lock());
    const g::Icon* i = g::FindAs<g::Icon>(icon, g::Kind::Icon);
    if (i == nullptr)
        return std::nullopt;
    return Image{i->image->width, i->image->height, i->image->pixels};
}

std::string bitmapOrigin(HBITMAP bitmap) {
    std::lock_guard lock(g::Lock());
    const g::Bitmap* b = g::FindAs<g::Bitmap>(bitmap, g::Kind::Bitmap);
    return b ? b->origin : std::string();
}

bool writePng(const Image& image, const std::string& path, std::string* error, bool alpha) {
    std::string message;
    // The checks run first so that Write gets exactly the pixels it will read: a 4 by 3 image must
    // hold 12.
    const bool ok =
        image.width > 0 && image.height > 0 &&
        image.pixels.size() == std::size_t(image.width) * image.height &&
        platform::png::Write(path, image.width, image.height, image.pixels.data(), alpha, &message);
    // The message is still empty when a size check stopped the chain before Write ran.
    if (!ok && error != nullptr)
        *error = message.empty() ? "the image's size does not match its pixels" : message;
    return ok;
}

std::optional<Image> readPng(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    platform::png::Image decoded;
    std::string error;
    if (!platform::png::Decode(bytes.data(), bytes.size(), &decoded, &error))
        return std::nullopt;
    return Image{decoded.width, decoded.height, std::move(decoded.pixels)};
}

} // namespace sim::gdi

// PNG decoding and writing with libpng's simplified interface (which keeps libpng's error jumps inside
// libpng).
#include "platform/win32/internal/png.h"

#include <png.h>

#include <cstring>

namespace platform::png {

namespace {
// Turns PNG bytes into 32-bit pixels and pixels into a PNG file, each in one pass through a
// png_image on the stack. Decode reads the header first, checks the sides, then sizes the pixel
// vector and lets libpng fill it. Write works on a copy of the caller's pixels. Failures return
// false with a text in *error.
constexpr png_uint_32 kMaxSide = 16384;
}

bool Decode(const void* data, std::size_t size, Image* image, std::string* error) {
    png_image info;
    std::memset(&info, 0, sizeof info);
    info.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&info, data, size)) {
        *error = info.message;
        png_image_free(&info);
        return false;
    }
    // The sides are checked before pixels are allocated: at 16384 by 16384 the vector already
    // takes 1 GiB.
    if (info.width == 0 || info.height == 0 || info.width > kMaxSide || info.height > kMaxSide) {
        *error = "image too large";
        png_image_free(&info);
        return false;
    }
    info.format = PNG_FORMAT_BGRA; // little-endian 0xAARRGGBB words
    image->width = static_cast<int>(info.width);
    image->height = static_cast<int>(info.height);
    image->pixels.assign(std::size_t(info.width) * info.height, 0);
    // Stride 0 means rows without padding, matching the vector. A failure here leaves image with
    // its new size and unfinished pixels.
    if (!png_image_finish_read(&info, nullptr, image->pixels.data(), 0, nullptr)) {
        *error = info.message;
        png_image_free(&info);
        return false;
    }
    return true;
}

bool Write(const std::string& path, int width, int height, const std::uint32_t* pixels, bool alpha,
           std::string* error) {
    if (width <= 0 || height <= 0) {
        *error = "empty image";
        return false;
    }
    std::vector<std::uint32_t> rows(pixels, pixels + std::size_t(width) * height);
    if (!alpha)
        for (std::uint32_t& p : rows)
            p |= 0xFF000000;
    png_image info;
    std::memset(&info, 0, sizeof info);
    info.version = PNG_IMAGE_VERSION;
    info.width = static_cast<png_uint_32>(width);
    info.height = static_cast<png_uint_32>(height);
    info.format = PNG_FORMAT_BGRA;
    std::vector<std::uint8_t> packed;
    const void* buffer = rows.data();
    if (!alpha) {
        // An opaque image is written as RGB.
        info.format = PNG_FORMAT_BGR;
        packed.resize(rows.size() * 3);
        // In memory 0xFF112233 is the bytes 33 22 11 FF, so the first three are blue, green and
        // red, as PNG_FORMAT_BGR expects.
        for (std::size_t i = 0; i < rows.size(); ++i)
            std::memcpy(&packed[i * 3], &rows[i], 3);
        buffer = packed.data();
    }
    if (!png_image_write_to_file(&info, path.c_str(), 0, buffer, 0, nullptr)) {
        *error = info.message;
        png_image_free(&info);
        return false;
    }
    return true;
}

} // namespace platform::png

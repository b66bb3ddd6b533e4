// Platform-internal: PNG files through libpng, for resources (decoding the images built into an image),
// LoadImageW and the sim:: screenshots. Pixels are 32-bit 0xAARRGGBB, rows top first. Not for system
// code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::png {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
};

// Decodes a PNG held in memory; false (and *error says why) when it is not a well-formed PNG or is larger
// than 16384 pixels on a side.
bool Decode(const void* data, std::size_t size, Image* image, std::string* error);
// Writes width x height pixels to path; alpha false writes an opaque RGB file (the top byte ignored).
bool Write(const std::string& path, int width, int height, const std::uint32_t* pixels, bool alpha,
           std::string* error);

} // namespace platform::png

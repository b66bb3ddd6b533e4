// Platform-internal: the outline fonts behind the GDI's fonts (FreeType over the Liberation faces). A
// LOGFONTW resolves to a Face: the face file, the pixel size, the rendering mode and the metrics; its
// glyphs are rendered once and kept. Callers hold the GDI lock (gdi_state.h); FreeType is not used from
// two threads at once. Not for system code.
#pragma once

#include "platform/win32/gdi_types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform::fonts {

struct Metrics {
    int ascent = 0;    // pixels above the baseline
    int descent = 0;   // pixels below it
    int height = 0;    // ascent + descent: the cell height
    int underline = 0; // pixels below the baseline to the underline's top
    int thickness = 1; // of the underline and the strike-out line
};

struct Glyph {
    int left = 0; // from the pen position to the bitmap's left column
    int top = 0;  // from the baseline up to the bitmap's top row
    int width = 0;
    int rows = 0;
    int advance = 0;                    // whole pixels
    std::vector<std::uint8_t> coverage; // width x rows, 0..255
};

struct Face;

// The face of a font description; null when its face file cannot be opened (the fonts are missing).
Face* Open(const LOGFONTW& font);
const Metrics& MetricsOf(const Face& face);
const Glyph& GlyphOf(Face& face, char32_t code);
// The file a font description resolves to (for messages and tests).
std::string FileOf(const LOGFONTW& font);

} // namespace platform::fonts

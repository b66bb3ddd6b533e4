// Outline fonts through FreeType: family names to Liberation face files, LOGFONTW heights to pixel
// sizes by the face's Windows ascent and descent (so that a cell height of h pixels is h), and a cache of
// rendered glyphs per face and size.
#include "platform/win32/internal/font_engine.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <cmath>
#include <map>
#include <memory>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace platform::fonts {

// Open reduces a LOGFONTW to a file, a pixel width and height and a smoothing mode, and returns
// the one Face cached under those values. GlyphOf renders a character into that Face on first use
// and answers from its cache afterwards. Faces of different sizes share one FT_Face per file, so
// UseSize has to run before a glyph is loaded. Nothing here removes cached entries, so Face
// pointers and Glyph references stay valid. The tables take no lock, so calls must not overlap.
struct Face {
    FT_Face ft = nullptr;
    FT_F26Dot6 width = 0; // 26.6 pixels per em, horizontally and vertically
    FT_F26Dot6 height = 0;
    bool mono = false;
    Metrics metrics;
    std::unordered_map<char32_t, Glyph> glyphs;
};

} // namespace platform::fonts

namespace {

using platform::fonts::Face;
using platform::fonts::Glyph;

constexpr char kFontFolder[] = "/usr/share/fonts/truetype/liberation2/";

struct Family {
    std::u16string_view name; // lower case
    const char* file;         // stem of the Liberation family
};
// Names are matched whole against the lowered name from FileOf, so an entry with a capital letter
// would never be found.
constexpr Family kFamilies[] = {
    {u"arial", "LiberationSans"},           {u"liberation sans", "LiberationSans"},
    {u"helvetica", "LiberationSans"},       {u"ms sans serif", "LiberationSans"},
    {u"ms shell dlg", "LiberationSans"},    {u"system", "LiberationSans"},
    {u"courier new", "LiberationMono"},     {u"courier", "LiberationMono"},
    {u"liberation mono", "LiberationMono"}, {u"times new roman", "LiberationSerif"},
    {u"times", "LiberationSerif"},          {u"liberation serif", "LiberationSerif"},
};

FT_Library g_library = nullptr;
std::map<std::string, FT_Face> g_files; // opened face files
FT_Face g_sizedFace = nullptr;          // the face whose size was set last, and that size
FT_F26Dot6 g_sizedWidth = 0, g_sizedHeight = 0;
std::map<std::tuple<std::string, FT_F26Dot6, FT_F26Dot6, bool>, std::unique_ptr<Face>> g_faces;

// FreeType is initialised on first use. Failures are not remembered, so a file that could not be
// opened is tried again next time.
FT_Face OpenFile(const std::string& path) {
    if (auto it = g_files.find(path); it != g_files.end())
        return it->second;
    if (g_library == nullptr && FT_Init_FreeType(&g_library) != 0)
        return nullptr;
    FT_Face face = nullptr;
    if (FT_New_Face(g_library, path.c_str(), 0, &face) != 0)
        return nullptr;
    g_files.emplace(path, face);
    return face;
}

void UseSize(Face& face) {
    if (g_sizedFace == face.ft && g_sizedWidth == face.width && g_sizedHeight == face.height)
        return;
    // At 72 dpi a point is a pixel, so the 26.6 values are pixels per em: 1024 means 16.
    FT_Set_Char_Size(face.ft, face.width, face.height, 72, 72);
    g_sizedFace = face.ft;
    g_sizedWidth = face.width;
    g_sizedHeight = face.height;
}

} // namespace

namespace platform::fonts {

// "Arial" with weight 700 and no italic gives LiberationSans-Bold.ttf; an unlisted name gets the
// Sans family.
std::string FileOf(const LOGFONTW& font) {
    std::u16string name;
    // Bounded by the array size as well, as a name may fill it without a terminator.
    for (int i = 0; i < LF_FACESIZE && font.lfFaceName[i] != 0; ++i) {
        char16_t c = font.lfFaceName[i];
        name += (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
    }
    const char* stem = "LiberationSans";
    for (const Family& f : kFamilies)
        if (f.name == name)
            stem = f.file;
    // There are two weights to choose from: 500 still gives the regular file, 600 the bold one.
    const bool bold = font.lfWeight >= 600, italic = font.lfItalic != 0;
    const char* style = bold && italic ? "-BoldItalic" : bold ? "-Bold" : italic ? "-Italic" : "-Regular";
    return std::string(kFontFolder) + stem + style + ".ttf";
}

Face* Open(const LOGFONTW& font) {
    const std::string file = FileOf(font);
    FT_Face ft = OpenFile(file);
    if (ft == nullptr)
        return nullptr;
    const double em = ft->units_per_EM;
    // Used when the face has no OS/2 table. FreeType gives the descender as negative below the
    // baseline, hence the sign change.
    double ascender = ft->ascender, descender = -ft->descender, average = em / 2;
    if (const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(ft, FT_SFNT_OS2)); os2 != nullptr) {
        ascender = os2->usWinAscent;
        descender = os2->usWinDescent;
        if (os2->xAvgCharWidth > 0)
            average = os2->xAvgCharWidth;
    }
    const double cell = ascender + descender;
    const double height = font.lfHeight == 0 ? 16.0 : std::fabs(double(font.lfHeight));
    // A negative height is the em size itself, a positive one the whole cell. With an em of 2048
    // and a cell of 2288 units, -16 gives 16 pixels per em and 16 gives about 14.32.
    double ppem = font.lfHeight < 0 ? height : height * em / cell;
    ppem = std::min(ppem, 2048.0);
    // lfWidth asks for an average character width: 8 pixels, with an average of 1024 units in an
    // em of 2048, gives 16 pixels per em. Zero keeps the proportions of the height.
    double xppem = font.lfWidth > 0 ? std::min(double(font.lfWidth) * em / average, 2048.0) : ppem;
    const bool mono = font.lfQuality == 3; // NONANTIALIASED_QUALITY
    const auto width26 = static_cast<FT_F26Dot6>(std::lround(xppem * 64));
    const auto height26 = static_cast<FT_F26Dot6>(std::lround(ppem * 64));
    auto key = std::make_tuple(file, width26, height26, mono);
    if (auto it = g_faces.find(key); it != g_faces.end())
        return it->second.get();
    auto face = std::make_unique<Face>();
    face->ft = ft;
    // At least one pixel per em; FreeType would take a zero width to mean the same as the height.
    face->width = std::max<FT_F26Dot6>(width26, 64);
    face->height = std::max<FT_F26Dot6>(height26, 64);
    face->mono = mono;
    Metrics& m = face->metrics;
    // Ascent and descent are rounded separately and the height is their sum, so the two parts
    // always fill the line exactly.
    m.ascent = static_cast<int>(std::lround(ascender * ppem / em));
    m.descent = static_cast<int>(std::lround(descender * ppem / em));
    m.height = m.ascent + m.descent;
    // The position is negative below the baseline, so it is negated into a distance downwards. The
    // minimum of 1 keeps the line visible and off the baseline at small sizes.
    m.underline = std::max(1, static_cast<int>(std::lround(-ft->underline_position * ppem / em)));
    m.thickness = std::max(1, static_cast<int>(std::lround(ft->underline_thickness * ppem / em)));
    Face* answer = face.get();
    g_faces.emplace(std::move(key), std::move(face));
    return answer;
}

const Metrics& MetricsOf(const Face& face) {
    return face.metrics;
}

const Glyph& GlyphOf(Face& face, char32_t code) {
    if (auto it = face.glyphs.find(code); it != face.glyphs.end())
        return it->second;
    Glyph glyph;
    UseSize(face);
    const FT_Int32 flags = FT_LOAD_RENDER | (face.mono ? FT_LOAD_TARGET_MONO : FT_LOAD_TARGET_NORMAL);
    // A character the font lacks loads its missing-glyph shape. If loading fails, the default
    // Glyph is cached and the load is not repeated.
    if (FT_Load_Char(face.ft, code, flags) == 0) {
        const FT_GlyphSlot slot = face.ft->glyph;
        const FT_Bitmap& b = slot->bitmap;
        glyph.left = slot->bitmap_left;
        glyph.top = slot->bitmap_top;
        glyph.width = static_cast<int>(b.width);
        glyph.rows = static_cast<int>(b.rows);
        // Rounds 26.6 to whole pixels: 600 (9.375) gives 9, 608 (9.5) gives 10.
        glyph.advance = static_cast<int>((slot->advance.x + 32) >> 6);
        glyph.coverage.resize(std::size_t(glyph.width) * glyph.rows);
        for (int y = 0; y < glyph.rows; ++y) {
            // Rows are stepped by pitch, not width, because they can be padded and the pitch can
            // be negative.
            const unsigned char* row = b.buffer + std::ptrdiff_t(y) * b.pitch;
            for (int x = 0; x < glyph.width; ++x) {
                // Monochrome rows hold eight pixels a byte, leftmost in the high bit: x = 10 tests
                // 0x20 in byte 1. They are widened to 0 or 255, so both modes give one coverage
                // byte per pixel.
                const std::uint8_t value = b.pixel_mode == FT_PIXEL_MODE_MONO
                                               ? ((row[x / 8] & (0x80 >> (x % 8))) ? 255 : 0)
                                               : row[x];
                glyph.coverage[std::size_t(y) * glyph.width + x] = value;
            }
        }
    }
    return face.glyphs.emplace(code, std::move(glyph)).first->second;
}

} // namespace platform::fonts

// Fonts and text: font objects, measuring and drawing runs of glyphs from the font engine, and the
// line layout of DrawTextExW.
#include "platform/win32/gdi_text.h"
#include "platform/win32/gdi_dc.h"
#include "platform/win32/internal/font_engine.h"
#include "platform/win32/internal/gdi_state.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace platform::gdi;
using platform::fonts::Face;

// Code points of count units of UTF-16 (count -1: up to the terminator); unpaired surrogates become
// U+FFFD.
std::u32string Decode(const char16_t* text, int count) {
    std::u32string out;
    if (text == nullptr)
        return out;
    // A count of 0 or more is taken as it stands, so zero units inside the text are decoded like
    // the rest; a negative count searches for the terminator, which must then exist.
    std::size_t n = count < 0 ? std::char_traits<char16_t>::length(text) : static_cast<std::size_t>(count);
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t c = text[i];
        // The i + 1 < n test keeps a high surrogate at the very end from reading past the text. A
        // pair combines 10 bits from each half: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600, and the extra ++i skips the low half.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            out += static_cast<char32_t>(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            // Only the unpaired unit is replaced; the unit after it is decoded on its own in the
            // next round.
            out += U'\xFFFD';
        } else {
            out += c;
        }
    }
    return out;
}

// The face is looked up from the DC's current font at each call. Null means that the DC's font
// handle does not resolve or that the font engine gave no face, so callers test it before
// measuring or drawing.
Face* FaceOf(const Dc& dc) {
    const Font* font = FindAs<Font>(dc.font, Kind::Font);
    return font ? platform::fonts::Open(font->font) : nullptr;
}

const LOGFONTW* LogFontOf(const Dc& dc) {
    const Font* font = FindAs<Font>(dc.font, Kind::Font);
    return font ? &font->font : nullptr;
}

// Adds up the same advances by which DrawRun moves its pen, so a measured width matches what is
// drawn; alignment, backgrounds and wrapping depend on that. An empty run is 0 wide.
int Width(Face& face, std::u32string_view run) {
    int width = 0;
    for (char32_t c : run)
        width += platform::fonts::GlyphOf(face, c).advance;
    return width;
}

// The box is in DC coordinates and the clip in surface coordinates, so the origin is added to the
// box before the two are intersected. Right and bottom are exclusive: with originX 5 and a clip of
// 0 to 100, a box from 90 to 120 fills columns 95 to 99. An empty or inverted intersection fills
// nothing.
void FillBox(const Target& t, int left, int top, int right, int bottom, std::uint32_t pixel) {
    for (int y = std::max(top + t.originY, int(t.clip.top));
         y < std::min(bottom + t.originY, int(t.clip.bottom)); ++y)
        for (int x = std::max(left + t.originX, int(t.clip.left));
             x < std::min(right + t.originX, int(t.clip.right)); ++x)
            t.surface->at(x, y) = pixel;
}

// Draws a run with its pen position starting at x and its baseline at y (DC coordinates), in the DC's
// text colour, with the font's underline and strike-out; answers the run's width.
int DrawRun(const Target& t, const Dc& dc, Face& face, int x, int y, std::u32string_view run) {
    const std::uint32_t color = PixelOf(dc.text);
    const bool mono = t.surface->monochrome;
    const std::uint32_t monoColor = MonoOf(color);
    int pen = x;
    for (char32_t c : run) {
        const platform::fonts::Glyph& g = platform::fonts::GlyphOf(face, c);
        for (int row = 0; row < g.rows; ++row) {
            // g.top counts rows upward from the baseline, so with y = 63 and g.top = 10 the
            // glyph's first row lands on row 53, before the origin is added. Clipped rows and
            // columns are skipped one by one, while the pen still advances past glyphs that are
            // wholly outside.
            const int py = y - g.top + row + t.originY;
            if (py < t.clip.top || py >= t.clip.bottom)
                continue;
            for (int col = 0; col < g.width; ++col) {
                const int px = pen + g.left + col + t.originX;
                if (px < t.clip.left || px >= t.clip.right)
                    continue;
                // Coverage rows are packed g.width bytes apart, without padding.
                const unsigned a = g.coverage[std::size_t(row) * g.width + col];
                if (a == 0)
                    continue;
                std::uint32_t& d = t.surface->at(px, py);
                // A monochrome surface cannot hold blended values, so a pixel is set when it is at
                // least half covered and otherwise left alone.
                if (mono) {
                    if (a >= 128)
                        d = monoColor;
                    continue;
                }
                std::uint32_t out = 0;
                for (int shift = 0; shift <= 16; shift += 8) {
                    const unsigned cc = (color >> shift) & 0xFF, dd = (d >> shift) & 0xFF;
                    // Each 8-bit channel is mixed by coverage, and the 127 rounds to the nearest
                    // value: colour 200 over 100 at a = 64 gives (12800 + 19100 + 127) / 255 =
                    // 125. Full coverage gives exactly the text colour. As the old pixel takes
                    // part, any background must be filled before the run is drawn.
                    out |= ((cc * a + dd * (255 - a) + 127) / 255) << shift;
                }
                d = out;
            }
        }
        pen += g.advance;
    }
    // The underline and strike-out flags come from the LOGFONTW, their placement from the face's
    // metrics. Both bars run from x to the final pen position, so they are drawn after the loop
    // and lie over the glyphs.
    const LOGFONTW* font = LogFontOf(dc);
    const platform::fonts::Metrics& m = platform::fonts::MetricsOf(face);
    const std::uint32_t line = mono ? monoColor : color;
    if (font != nullptr && font->lfUnderline)
        FillBox(t, x, y + m.underline, pen, y + m.underline + m.thickness, line);
    if (font != nullptr && font->lfStrikeOut)
        FillBox(t, x, y - m.ascent / 3, pen, y - m.ascent / 3 + m.thickness, line);
    return pen - x;
}

// Removes the '&' marks of DrawText's prefix processing ("&&" stays one '&').
std::u32string StripPrefixes(const std::u32string& text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Skipping the mark and then appending whatever follows handles both "&F" and "&&", since
        // the second '&' is copied without being examined again. A lone '&' at the end is dropped:
        // "&File && Co&" becomes "File & Co".
        if (text[i] == U'&' && i + 1 < text.size())
            ++i;
        else if (text[i] == U'&')
            continue;
        out += text[i];
    }
    return out;
}

// DrawText's lines: split at line feeds (a carriage return before one is dropped) unless single-line,
// and, with word breaks, wrapped between words to the width.
std::vector<std::u32string> Lines(Face& face, const std::u32string& text, UINT format, int width) {
    std::vector<std::u32string> lines;
    std::vector<std::u32string> paragraphs;
    if (format & DT_SINGLELINE) {
        std::u32string one;
        // Line breaks are removed without a space in their place, so the words on either side of
        // one join up.
        for (char32_t c : text)
            if (c != U'\r' && c != U'\n')
                one += c;
        paragraphs.push_back(one);
    } else {
        std::u32string current;
        for (char32_t c : text) {
            if (c == U'\n') {
                if (!current.empty() && current.back() == U'\r')
                    current.pop_back();
                paragraphs.push_back(current);
                current.clear();
            } else {
                current += c;
            }
        }
        // The last paragraph is added even when empty, so the result has at least one line and
        // empty text still has the height of one.
        paragraphs.push_back(current);
    }
    const bool wrap = (format & DT_WORDBREAK) && !(format & DT_SINGLELINE);
    for (const std::u32string& p : paragraphs) {
        if (!wrap) {
            lines.push_back(p);
            continue;
        }
        std::u32string line;
        std::size_t i = 0;
        // The bound is <= so that an empty paragraph, or the empty word after a trailing space,
        // still gets its round; i = end + 1 then passes the size and ends the loop.
        while (i <= p.size()) {
            std::size_t end = p.find(U' ', i);
            if (end == std::u32string::npos)
                end = p.size();
            const std::u32string word = p.substr(i, end - i);
            const std::u32string joined = line.empty() ? word : line + U' ' + word;
            // Words are added greedily while the joined line fits. With 10-pixel glyphs and a
            // width of 50, "aa bb cc" keeps "aa bb" (exactly 50) and moves "cc" to the next line.
            // A word wider than the width is not split: the line.empty() test lets it stand on a
            // line by itself.
            if (!line.empty() && Width(face, joined) > width) {
                lines.push_back(line);
                line = word;
            } else {
                line = joined;
            }
            i = end + 1;
        }
        lines.push_back(line);
    }
    return lines;
}

} // namespace

HFONT CreateFontIndirectW(const LOGFONTW* font) {
    if (font == nullptr)
        return nullptr;
    std::lock_guard lock(Lock());
    auto f = std::make_unique<Font>();
    f->font = *font;
    // The caller may have filled the whole name array, so the stored copy is terminated here,
    // after the copy is made.
    f->font.lfFaceName[LF_FACESIZE - 1] = 0;
    return static_cast<HFONT>(Insert(std::move(f)));
}

HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                  DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision,
                  DWORD quality, DWORD pitchAndFamily, LPCWSTR faceName) {
    LOGFONTW font{};
    font.lfHeight = height;
    font.lfWidth = width;
    font.lfEscapement = escapement;
    font.lfOrientation = orientation;
    font.lfWeight = weight;
    // Compared with 0 before narrowing, because a plain cast to BYTE would turn a value such as
    // 256 into 0.
    font.lfItalic = static_cast<BYTE>(italic != 0);
    font.lfUnderline = static_cast<BYTE>(underline != 0);
    font.lfStrikeOut = static_cast<BYTE>(strikeOut != 0);
    font.lfCharSet = static_cast<BYTE>(charSet);
    font.lfOutPrecision = static_cast<BYTE>(outPrecision);
    font.lfClipPrecision = static_cast<BYTE>(clipPrecision);
    font.lfQuality = static_cast<BYTE>(quality);
    font.lfPitchAndFamily = static_cast<BYTE>(pitchAndFamily);
    // Stops one short of the array, and font{} has zeroed the rest, so the name stays terminated;
    // a null faceName leaves it empty.
    for (int i = 0; faceName != nullptr && i < LF_FACESIZE - 1 && faceName[i] != 0; ++i)
        font.lfFaceName[i] = faceName[i];
    // The lock is taken in there, not here.
    return CreateFontIndirectW(&font);
}

BOOL GetTextExtentPoint32W(HDC handle, LPCWSTR text, int count, LPSIZE size) {
    // Unlike DrawTextExW, -1 is not accepted as "up to the terminator". On failure *size is left
    // unwritten; a count of 0 succeeds with width 0 and the full cell height.
    if (size == nullptr || count < 0 || (text == nullptr && count > 0))
        return FALSE;
    std::lock_guard lock(Lock());
    const Dc* dc = FindAs<Dc>(handle, Kind::Dc);
    Face* face = dc ? FaceOf(*dc) : nullptr;
    if (face == nullptr)
        return FALSE;
    size->cx = Width(*face, Decode(text, count));
    size->cy = platform::fonts::MetricsOf(*face).height;
    return TRUE;
}

BOOL TextOutW(HDC handle, int x, int y, LPCWSTR text, int count) {
    if (count < 0 || (text == nullptr && count > 0))
        return FALSE;
    std::lock_guard lock(Lock());
    Dc* dc = FindAs<Dc>(handle, Kind::Dc);
    Target t;
    Face* face = dc ? FaceOf(*dc) : nullptr;
    if (face == nullptr || !TargetOf(*dc, &t))
        return FALSE;
    const std::u32string run = Decode(text, count);
    const platform::fonts::Metrics& m = platform::fonts::MetricsOf(*face);
    const int width = Width(*face, run);
    // The current position replaces x and y before alignment, so it is the reference point that
    // the alignment works from.
    if (dc->align & TA_UPDATECP) {
        x = dc->position.x;
        y = dc->position.y;
    }
    int left = x;
    // TA_CENTER contains the TA_RIGHT bit, so all its bits are compared, and before TA_RIGHT is
    // tested. For x = 100 and width 40 the run starts at 80 when centred, 60 when right-aligned
    // and 100 otherwise.
    if ((dc->align & TA_CENTER) == TA_CENTER)
        left = x - width / 2;
    else if (dc->align & TA_RIGHT)
        left = x - width;
    int baseline = y + m.ascent;
    // TA_BASELINE likewise contains the TA_BOTTOM bit. With ascent 13, descent 3 and y = 50, the
    // baseline is 50 for TA_BASELINE, 47 for TA_BOTTOM and 63 for the top alignment.
    if ((dc->align & TA_BASELINE) == TA_BASELINE)
        baseline = y;
    else if (dc->align & TA_BOTTOM)
        baseline = y - m.descent;
    if (dc->backgroundMode == OPAQUE) {
        const std::uint32_t bk = PixelOf(dc->background);
        FillBox(t, left, baseline - m.ascent, left + width, baseline + m.descent,
                t.surface->monochrome ? MonoOf(bk) : bk);
    }
    DrawRun(t, *dc, *face, left, baseline, run);
    // A centred run leaves the current position where it was.
    if ((dc->align & TA_UPDATECP) && (dc->align & TA_CENTER) != TA_CENTER)
        dc->position.x = (dc->align & TA_RIGHT) ? x - width : x + width;
    return TRUE;
}

int DrawTextExW(HDC handle, LPWSTR text, int count, LPRECT rect, UINT format, LPDRAWTEXTPARAMS params) {
    if (rect == nullptr || text == nullptr || count < -1)
        return 0;
    std::lock_guard lock(Lock());
    const Dc* dc = FindAs<Dc>(handle, Kind::Dc);
    Target t;
    Face* face = dc ? FaceOf(*dc) : nullptr;
    if (face == nullptr || !TargetOf(*dc, &t))
        return 0;
    const int leftMargin = params ? params->iLeftMargin : 0, rightMargin = params ? params->iRightMargin : 0;
    RECT box{rect->left + leftMargin, rect->top, rect->right - rightMargin, rect->bottom};
    std::u32string decoded = Decode(text, count);
    // Done before the lines are split, so that removed marks count neither in wrapping nor in
    // alignment.
    if (!(format & DT_NOPREFIX))
        decoded = StripPrefixes(decoded);
    const std::vector<std::u32string> lines = Lines(*face, decoded, format, box.right - box.left);
    const platform::fonts::Metrics& m = platform::fonts::MetricsOf(*face);
    const int height = m.height * static_cast<int>(lines.size());
    // Reports the length of the input in UTF-16 units, with '&' marks included and whatever the
    // clip hides, and is set for DT_CALCRECT too.
    if (params != nullptr)
        params->uiLengthDrawn =
            static_cast<UINT>(count < 0 ? std::char_traits<char16_t>::length(text) : count);

    // The wrapping above has already used the incoming right edge, so with DT_WORDBREAK the caller
    // must set it even when only measuring. The margins are added back: left 10, margins 4 and 6
    // and a widest line of 80 give a right edge of 100.
    if (format & DT_CALCRECT) {
        int widest = 0;
        for (const std::u32string& line : lines)
            widest = std::max(widest, Width(*face, line));
        rect->right = rect->left + leftMargin + widest + rightMargin;
        rect->bottom = rect->top + height;
        return height;
    }
    int top = box.top;
    if (format & DT_SINGLELINE) {
        // With top 10, bottom 50 and a height of 16, centring puts the line at 10 + (40 - 16) / 2
        // = 22, and the call answers 22 - 10 + 16 = 28. Text taller than the box starts above its
        // top.
        if (format & DT_VCENTER)
            top = box.top + (box.bottom - box.top - height) / 2;
        else if (format & DT_BOTTOM)
            top = box.bottom - height;
    }
    // t is local to this call, so narrowing its clip does not outlast it. The bounds come from
    // *rect and not from box: margins move and wrap the text but do not clip it.
    if (!(format & DT_NOCLIP)) {
        t.clip.left = std::max<LONG>(t.clip.left, rect->left + t.originX);
        t.clip.top = std::max<LONG>(t.clip.top, rect->top + t.originY);
        t.clip.right = std::min<LONG>(t.clip.right, rect->right + t.originX);
        t.clip.bottom = std::min<LONG>(t.clip.bottom, rect->bottom + t.originY);
    }
    const bool opaque = dc->backgroundMode == OPAQUE;
    const std::uint32_t bk =
        t.surface->monochrome ? MonoOf(PixelOf(dc->background)) : PixelOf(dc->background);
    int lineTop = top;
    for (const std::u32string& line : lines) {
        const int width = Width(*face, line);
        int left = box.left;
        if (format & DT_CENTER)
            left = box.left + (box.right - box.left - width) / 2;
        else if (format & DT_RIGHT)
            left = box.right - width;
        // Filled line by line and only as wide as the text, so the rest of the rectangle keeps its
        // pixels.
        if (opaque)
            FillBox(t, left, lineTop, left + width, lineTop + m.height, bk);
        DrawRun(t, *dc, *face, left, lineTop + m.ascent, line);
        lineTop += m.height;
    }
    return (format & (DT_VCENTER | DT_BOTTOM)) && (format & DT_SINGLELINE) ? top - rect->top + height
                                                                           : height;
}

int DrawTextW(HDC dc, LPCWSTR text, int count, LPRECT rect, UINT format) {
    // DrawTextExW does not write to the text (no DT_MODIFYSTRING), so the cast is safe.
    return DrawTextExW(dc, const_cast<LPWSTR>(text), count, rect, format, nullptr);
}

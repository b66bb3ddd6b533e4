// Block transfers: one routine walks the destination rectangle, maps each pixel to its source pixel
// (scaled and mirrored for StretchBlt), converts between monochrome and colour, and combines pattern,
// source and destination by the raster operation's truth table.
#include "platform/win32/gdi_blit.h"
#include "platform/win32/internal/gdi_state.h"

#include <cstdlib>
#include <optional>

namespace {

using namespace platform::gdi;

// Index bits 2, 3, 6 and 7 are the results for a set source bit, bits 0, 1, 4 and 5 those for a
// clear one. The shift lays the two groups over each other, and any difference means the source
// matters. For 0xCC the groups are 0x33 and 0x00, so the source is read; for 0xF0 both are 0x30,
// so it is not.
bool UsesSource(DWORD rop) {
    const DWORD index = (rop >> 16) & 0xFF;
    return ((index >> 2) & 0x33) != (index & 0x33);
}
// The same test for the pattern, whose set bit selects the high half of the index: 0x5A compares 5
// with A and needs the pattern, while 0xCC compares C with C and does not.
bool UsesPattern(DWORD rop) {
    const DWORD index = (rop >> 16) & 0xFF;
    return ((index >> 4) & 0x0F) != (index & 0x0F);
}

// The ternary raster operation: bit (P << 2 | S << 1 | D) of the index is the result for those bits.
std::uint32_t Rop3(std::uint32_t index, std::uint32_t p, std::uint32_t s, std::uint32_t d) {
    // These cases give what the loop below would give, without its eight rounds per pixel.
    switch (index) {
    case 0xCC:
        return s;
    case 0x88:
        return s & d;
    case 0xEE:
        return s | d;
    case 0x66:
        return s ^ d;
    case 0x33:
        return ~s;
    case 0x55:
        return ~d;
    case 0xF0:
        return p;
    case 0x00:
        return 0;
    case 0xFF:
        return ~0u;
    default:
        break;
    }
    // Each set index bit adds the one combination of P, S and D that it stands for, over all bits
    // of the pixel at once. For 0x5A bits 1, 3, 4 and 6 are set, which together make p ^ d.
    std::uint32_t result = 0;
    for (std::uint32_t i = 0; i < 8; ++i) {
        if ((index & (1u << i)) == 0)
            continue;
        const std::uint32_t pp = (i & 4) ? p : ~p;
        const std::uint32_t ss = (i & 2) ? s : ~s;
        const std::uint32_t dd = (i & 1) ? d : ~d;
        result |= pp & ss & dd;
    }
    return result;
}

struct Request {
    HDC dest;
    int x, y, width, height;
    HDC source; // may be null when the operation reads no source
    int sourceX, sourceY, sourceWidth, sourceHeight;
    DWORD rop;
    std::optional<std::uint32_t> transparent; // a source pixel of this value is skipped
    std::optional<COLORREF> fill;             // the pattern colour, in place of the DC's brush
    bool mirror;                              // negative extents mirror (else they draw nothing)
};

BOOL Transfer(const Request& r) {
    // Held for the whole transfer, because the DC and surface pointers below point into objects
    // that another thread could otherwise delete.
    std::lock_guard lock(Lock());
    const Dc* dest = FindAs<Dc>(r.dest, Kind::Dc);
    Target dt;
    if (dest == nullptr || !TargetOf(*dest, &dt))
        return FALSE;
    const std::uint32_t index = (r.rop >> 16) & 0xFF;
    // A transparent colour has to be compared with source pixels, whatever the operation itself
    // reads.
    const bool needSource = r.transparent.has_value() || UsesSource(r.rop);
    const Dc* source = nullptr;
    Target st;
    if (needSource) {
        source = FindAs<Dc>(r.source, Kind::Dc);
        if (source == nullptr || !TargetOf(*source, &st))
            return FALSE;
    }
    if (!r.mirror && (r.width < 0 || r.height < 0 || r.sourceWidth < 0 || r.sourceHeight < 0))
        return FALSE;
    // Tested after the handles, so an empty transfer on a bad DC still fails. It also keeps the
    // divisions by dw and dh below away from zero. Source extents count only when a source is
    // read, which lets FillRect pass zeros.
    if (r.width == 0 || r.height == 0 || (needSource && (r.sourceWidth == 0 || r.sourceHeight == 0)))
        return TRUE;

    std::uint32_t pattern = 0;
    if (UsesPattern(r.rop)) {
        COLORREF color = 0;
        if (r.fill)
            color = *r.fill;
        else if (!BrushColor(dest->brush, &color))
            return TRUE; // a null brush paints nothing
        // A monochrome surface holds only black or white, so the colour is reduced before it is
        // combined.
        pattern = dt.surface->monochrome ? MonoOf(PixelOf(color)) : PixelOf(color);
    }

    // Normalised rectangles; mirrored when the extents' signs differ.
    const int dw = std::abs(r.width), dh = std::abs(r.height);
    // A negative extent runs left or up from the given corner: x = 10 with width -4 covers columns
    // 6 to 9.
    const int dx0 = r.width < 0 ? r.x + r.width : r.x;
    const int dy0 = r.height < 0 ? r.y + r.height : r.y;
    const int sw = std::abs(r.sourceWidth), sh = std::abs(r.sourceHeight);
    const int sx0 = r.sourceWidth < 0 ? r.sourceX + r.sourceWidth : r.sourceX;
    const int sy0 = r.sourceHeight < 0 ? r.sourceY + r.sourceHeight : r.sourceY;
    // Two negative extents cancel out, so only differing signs reverse the reading order.
    const bool flipX = (r.width < 0) != (r.sourceWidth < 0);
    const bool flipY = (r.height < 0) != (r.sourceHeight < 0);

    // A transfer within one surface reads a copy, so that overlapping rectangles read the old pixels.
    std::optional<Surface> copy;
    const Surface* src = needSource ? st.surface : nullptr;
    // Surfaces are compared, not DCs, so two DCs that draw on the same surface are caught too. The
    // copy is declared outside this block because src points into it until the end.
    if (src != nullptr && src == dt.surface) {
        copy.emplace(*src);
        src = &*copy;
    }
    const std::uint32_t sourceBackground = source ? PixelOf(source->background) : 0;
    const std::uint32_t destText = PixelOf(dest->text), destBackground = PixelOf(dest->background);

    for (int j = 0; j < dh; ++j) {
        const int py = dy0 + j + dt.originY;
        // Rows outside the clip are skipped instead of shortening the loop, so j keeps its place
        // in the scaling below.
        if (py < dt.clip.top || py >= dt.clip.bottom)
            continue;
        int sy = 0;
        if (src != nullptr) {
            // Takes the source row under the centre of destination row j, that is (j + 0.5) * sh /
            // dh in whole numbers. With sh = 4 and dh = 2 the rows are 1 and 3; with equal heights
            // v is j. The result stays below sh, and the 64-bit product does not overflow.
            int v = static_cast<int>((static_cast<long long>(j) * 2 + 1) * sh / (2LL * dh));
            if (flipY)
                v = sh - 1 - v;
            sy = sy0 + v + st.originY;
            if (sy < st.clip.top || sy >= st.clip.bottom)
                continue;
        }
        for (int i = 0; i < dw; ++i) {
            const int px = dx0 + i + dt.originX;
            if (px < dt.clip.left || px >= dt.clip.right)
                continue;
            std::uint32_t s = 0;
            if (src != nullptr) {
                int u = static_cast<int>((static_cast<long long>(i) * 2 + 1) * sw / (2LL * dw));
                if (flipX)
                    u = sw - 1 - u;
                const int sx = sx0 + u + st.originX;
                if (sx < st.clip.left || sx >= st.clip.right)
                    continue;
                s = src->at(sx, sy) & 0xFFFFFF;
                // Compared before the conversion below, so the key is matched against the pixel as
                // the source stores it.
                if (r.transparent && s == *r.transparent)
                    continue;
                // Between two surfaces of the same sort the value passes through unchanged.
                if (src->monochrome && !dt.surface->monochrome)
                    s = s == kWhite ? destBackground : destText;
                else if (!src->monochrome && dt.surface->monochrome)
                    s = s == sourceBackground ? kWhite : 0;
            }
            std::uint32_t& d = dt.surface->at(px, py);
            // Inverting operations set the top byte too; the mask clears it, since stored pixels
            // are compared as 24-bit values.
            d = Rop3(index, pattern, s, d & 0xFFFFFF) & 0xFFFFFF;
        }
    }
    return TRUE;
}

} // namespace

// The destination's extents serve as the source's too, so the mapping in Transfer is one to one.
BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, DWORD rop) {
    return Transfer({dest, x, y, width, height, source, sourceX, sourceY, width, height, rop, {}, {}, false});
}

BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC source, int sourceX, int sourceY,
                int sourceWidth, int sourceHeight, DWORD rop) {
    return Transfer(
        {dest, x, y, width, height, source, sourceX, sourceY, sourceWidth, sourceHeight, rop, {}, {}, true});
}

// There is no source DC to offer, so operations that read one are refused before Transfer.
BOOL PatBlt(HDC dest, int x, int y, int width, int height, DWORD rop) {
    if (UsesSource(rop))
        return FALSE;
    return Transfer({dest, x, y, width, height, nullptr, 0, 0, width, height, rop, {}, {}, false});
}

BOOL TransparentBlt(HDC dest, int x, int y, int width, int height, HDC source, int sourceX, int sourceY,
                    int sourceWidth, int sourceHeight, UINT transparent) {
    return Transfer({dest,
                     x,
                     y,
                     width,
                     height,
                     source,
                     sourceX,
                     sourceY,
                     sourceWidth,
                     sourceHeight,
                     SRCCOPY,
                     PixelOf(transparent & 0xFFFFFF),
                     {},
                     false});
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
    if (rect == nullptr)
        return 0;
    COLORREF color = 0;
    {
        // The block releases the lock before Transfer, which takes the same non-recursive mutex
        // and could not get it otherwise. The colour is carried over by value, so the brush need
        // not outlive the block or be selected into the DC.
        std::lock_guard lock(Lock());
        if (!BrushColor(brush, &color))
            return 0;
    }
    // An empty or inverted rectangle counts as success without the DC being looked at, but only
    // after the brush has proved usable.
    if (rect->right <= rect->left || rect->bottom <= rect->top)
        return 1;
    return Transfer({dc,
                     rect->left,
                     rect->top,
                     rect->right - rect->left,
                     rect->bottom - rect->top,
                     nullptr,
                     0,
                     0,
                     0,
                     0,
                     PATCOPY,
                     {},
                     color,
                     false});
}

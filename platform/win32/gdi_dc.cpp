// Device contexts: memory DCs, the window DCs the window layer asks for, the attributes every DC keeps,
// and single pixels.
#include "platform/win32/gdi_dc.h"
#include "platform/win32/internal/gdi_state.h"

#include <algorithm>
#include <utility>

namespace {

using namespace platform::gdi;

// Runs fn on the DC of a handle under the lock; answers fail for a handle that is not a DC.
template <class Fn, class R>
R WithDc(HDC handle, R fail, Fn fn) {
    // The lock spans the call of fn, so the Dc it receives cannot be deleted meanwhile. In turn,
    // fn must not call anything that takes Lock() itself, as the mutex is not recursive.
    std::lock_guard lock(Lock());
    Dc* dc = FindAs<Dc>(handle, Kind::Dc);
    return dc ? fn(*dc) : fail;
}

} // namespace

namespace platform::gdi {

// Fills in the surface, the offset from DC to surface coordinates, and the clip in surface
// coordinates. The surface pointer is borrowed from the bitmap or the DC, so a Target may be used
// only while the lock is held. False means there is nothing to draw on, and the Target is then
// left unset.
bool TargetOf(const Dc& dc, Target* target) {
    if (dc.memory) {
        const Bitmap* b = FindAs<Bitmap>(dc.bitmap, Kind::Bitmap);
        if (b == nullptr)
            return false;
        target->surface = b->surface.get();
        target->originX = target->originY = 0;
        target->clip = {0, 0, b->surface->width, b->surface->height};
        return true;
    }
    if (!dc.windowSurface)
        return false;
    Surface& s = *dc.windowSurface;
    target->surface = &s;
    target->originX = dc.origin.x;
    target->originY = dc.origin.y;
    // Cut to the surface, so that a pixel inside the clip is also inside the pixel array. A clip
    // of -5 to 50 on a surface 30 wide becomes 0 to 30; one wholly outside comes out empty and
    // admits no pixel.
    target->clip = {std::max<LONG>(dc.clip.left, 0), std::max<LONG>(dc.clip.top, 0),
                    std::min<LONG>(dc.clip.right, s.width), std::min<LONG>(dc.clip.bottom, s.height)};
    return true;
}

// Changes the object table without taking the lock, so the caller must hold Lock().
HDC MakeWindowDc(std::shared_ptr<Surface> surface, POINT origin, RECT clip, void* window) {
    auto dc = std::make_unique<Dc>();
    dc->memory = false;
    dc->windowSurface = std::move(surface);
    dc->origin = origin;
    dc->clip = clip;
    dc->window = window;
    SelectDefaults(*dc);
    // The object itself does not move when its pointer goes into the table, so this reference
    // stays valid after Insert.
    Dc& d = *dc;
    HDC handle = static_cast<HDC>(Insert(std::move(dc)));
    // SelectDefaults only fills the slots; the counts are raised here so that DeselectAll can
    // lower them again. A window DC has no bitmap to count.
    for (HGDIOBJ o : {d.brush, d.pen, d.font})
        ++Find(o, Kind{})->selections;
    return handle;
}

bool DeleteWindowDc(HDC handle, const void* window) {
    std::lock_guard lock(Lock());
    Dc* dc = FindAs<Dc>(handle, Kind::Dc);
    // The window must be the one the DC was made for, and memory DCs are left to DeleteDC.
    if (dc == nullptr || dc->memory || dc->window != window)
        return false;
    // Must come before Erase, which destroys the Dc and with it the record of what it had
    // selected.
    DeselectAll(*dc);
    Erase(handle);
    return true;
}

} // namespace platform::gdi

HDC CreateCompatibleDC(HDC dc) {
    std::lock_guard lock(Lock());
    // The given DC is only checked; nothing of it is carried over to the new one.
    if (dc != nullptr && FindAs<Dc>(dc, Kind::Dc) == nullptr)
        return nullptr;
    auto memory = std::make_unique<Dc>();
    SelectDefaults(*memory);
    for (HGDIOBJ o : {memory->bitmap, memory->brush, memory->pen, memory->font})
        ++Find(o, Kind{})->selections;
    return static_cast<HDC>(Insert(std::move(memory)));
}

BOOL DeleteDC(HDC handle) {
    std::lock_guard lock(Lock());
    Dc* dc = FindAs<Dc>(handle, Kind::Dc);
    if (dc == nullptr || !dc->memory)
        return FALSE;
    DeselectAll(*dc);
    Erase(handle);
    return TRUE;
}

COLORREF SetTextColor(HDC dc, COLORREF color) {
    // Stored colours keep 24 bits, so a previous colour cannot be mistaken for CLR_INVALID.
    return WithDc(dc, CLR_INVALID, [&](Dc& d) { return std::exchange(d.text, color & 0xFFFFFF); });
}
COLORREF GetTextColor(HDC dc) {
    return WithDc(dc, CLR_INVALID, [](Dc& d) { return d.text; });
}
COLORREF SetBkColor(HDC dc, COLORREF color) {
    return WithDc(dc, CLR_INVALID, [&](Dc& d) { return std::exchange(d.background, color & 0xFFFFFF); });
}
COLORREF GetBkColor(HDC dc) {
    return WithDc(dc, CLR_INVALID, [](Dc& d) { return d.background; });
}

int SetBkMode(HDC dc, int mode) {
    // Zero answers both an unknown mode and a bad handle, and neither changes the DC.
    if (mode != TRANSPARENT && mode != OPAQUE)
        return 0;
    return WithDc(dc, 0, [&](Dc& d) { return std::exchange(d.backgroundMode, mode); });
}
int GetBkMode(HDC dc) {
    return WithDc(dc, 0, [](Dc& d) { return d.backgroundMode; });
}

UINT SetTextAlign(HDC dc, UINT align) {
    return WithDc(dc, GDI_ERROR, [&](Dc& d) { return std::exchange(d.align, align); });
}
UINT GetTextAlign(HDC dc) {
    return WithDc(dc, GDI_ERROR, [](Dc& d) { return d.align; });
}

BOOL MoveToEx(HDC dc, int x, int y, LPPOINT previous) {
    return WithDc(dc, FALSE, [&](Dc& d) {
        if (previous != nullptr)
            *previous = d.position;
        d.position = {x, y};
        return TRUE;
    });
}

COLORREF GetPixel(HDC dc, int x, int y) {
    return WithDc(dc, CLR_INVALID, [&](Dc& d) {
        Target t;
        if (!TargetOf(d, &t) || !t.Inside(x + t.originX, y + t.originY))
            return CLR_INVALID;
        return ColorOf(t.surface->at(x + t.originX, y + t.originY) & 0xFFFFFF);
    });
}

COLORREF SetPixel(HDC dc, int x, int y, COLORREF color) {
    return WithDc(dc, CLR_INVALID, [&](Dc& d) {
        Target t;
        if (!TargetOf(d, &t) || !t.Inside(x + t.originX, y + t.originY))
            return CLR_INVALID;
        // The pixel is reduced before it is stored, and the answer is made from the reduced value:
        // a light grey set on a monochrome target answers white.
        std::uint32_t pixel = PixelOf(color & 0xFFFFFF);
        if (t.surface->monochrome)
            pixel = MonoOf(pixel);
        t.surface->at(x + t.originX, y + t.originY) = pixel;
        return ColorOf(pixel);
    });
}

#include "panel/controls/level_meter.h"

#include "panel/controls/bitmap_cache.h"
#include "panel/controls/control_library.h"
#include "panel/controls/control_window.h"

#include <cstdint>

namespace controls {
namespace {

struct PeakMonoData {
    LONG level;          // lit pixel rows, counted from the bottom
    HBITMAP background;  // the unlit bar
    bool ownsBackground; // a snapshot the creator made (deleted with the meter)
    HBITMAP meterBitmap; // the lit bar, or null
};

// The bar at the control's top-left corner: the top m - level rows from the background, the rest from
// the lit bar (m its height).
void DrawBar(const PeakMonoData& d, HDC dc) {
    const SIZE lit = BitmapSize(d.meterBitmap);
    const SIZE unlit = BitmapSize(d.background);
    const int dark = lit.cy - d.level;
    CopyBitmap(dc, 0, 0, unlit.cx, dark, d.background);
    CopyBitmap(dc, 0, dark, lit.cx, lit.cy - dark, d.meterBitmap, 0, dark);
}

void Paint(HWND window, const PeakMonoData& d) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    if (dc != nullptr) {
        const Composition picture(window, dc);
        CopyBitmap(picture.dc(), 0, 0, picture.width(), picture.height(), d.background);
        if (d.meterBitmap != nullptr)
            DrawBar(d, picture.dc());
        picture.Present(dc);
    }
    EndPaint(window, &ps);
}

} // namespace
} // namespace controls

HWND createPeakMono(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height,
                    LPCWSTR background, LPCWSTR meter) {
    using namespace controls;
    Background unlit = TakeBackground(instance, parent, background, x, y, width, height);
    HBITMAP lit = loadBitmapCached(instance, meter);
    SIZE size = BitmapSize(unlit.bitmap);
    if (unlit.bitmap == nullptr)
        size = {width, height};
    HWND window = CreateControlWindow(u"Kel_PeakMonoClass", instance, parent, id, x, y, size.cx, size.cy);
    if (window == nullptr) {
        ReleaseBackground(unlit);
        return nullptr;
    }
    PeakMonoData& d = *BlockOf<PeakMonoData>(window);
    d.level = 96;
    d.background = unlit.bitmap;
    d.ownsBackground = unlit.owned;
    d.meterBitmap = lit;
    ShowWindow(window, SW_SHOWNORMAL);
    return window;
}

LRESULT CALLBACK peakMonoProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    using namespace controls;
    if (message == WM_CREATE)
        return CreateBlock<PeakMonoData>(window);
    PeakMonoData* d = BlockOf<PeakMonoData>(window);
    if (d == nullptr)
        return DefWindowProcW(window, message, wParam, lParam);
    switch (message) {
    case WM_DESTROY:
        if (d->ownsBackground)
            DeleteObject(d->background);
        FreeBlock<PeakMonoData>(window);
        return 0;
    case WM_ERASEBKGND:
        return 0;
    case WM_GETDLGCODE:
        return DLGC_WANTALLKEYS;
    case WM_PAINT:
        Paint(window, *d);
        return 0;
    case WM_CTRL_SETMETER: {
        const LONG level = static_cast<std::int32_t>(static_cast<std::uint64_t>(lParam));
        if (level == d->level)
            return 0;
        d->level = level;
        if (d->meterBitmap != nullptr) {
            HDC dc = GetDC(window);
            DrawBar(*d, dc);
            ReleaseDC(window, dc);
        }
        return 0;
    }
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

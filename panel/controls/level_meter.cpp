/*
 * Shows a level by stacking two bitmaps, unlit rows above and lit rows below, split at a level
 * kept in the window's data block. createPeakMono gathers the bitmaps first, sizes the window from
 * the background and hands both to the block; peakMonoProc then paints, takes new levels and
 * releases the background at WM_DESTROY. A full paint composes background and bar before
 * presenting them, while a level change redraws the bar alone.
 */
#include "panel/controls/level_meter.h"

#include "panel/controls/bitmap_cache.h"
#include "panel/controls/control_library.h"
#include "panel/controls/control_window.h"

#include <cstdint>

namespace controls {
namespace {

struct PeakMonoData {
    LONG level;            // lit pixel rows, counted from the bottom
    Background background; // the unlit bar: a snapshot the creator made, or the cache's
    HBITMAP meterBitmap;   // the lit bar, or null
};

// The bar at the control's top-left corner: the top m - level rows from the background, the rest from
// the lit bar (m its height).
void DrawBar(const PeakMonoData& d, HDC dc) {
    const SIZE lit = BitmapSize(d.meterBitmap);
    const SIZE unlit = BitmapSize(d.background.bitmap);
    // With a lit bitmap 100 rows high and level 30, dark is 70: rows 0 to 69 come from the
    // background and rows 70 to 99 from the same rows of the lit bar, so its picture stays in
    // place as the level moves.
    const int dark = lit.cy - d.level;
    CopyBitmap(dc, 0, 0, unlit.cx, dark, d.background.bitmap);
    CopyBitmap(dc, 0, dark, lit.cx, lit.cy - dark, d.meterBitmap, 0, dark);
}

void Paint(HWND window, const PeakMonoData& d) {
    PaintWith(window, [&](HDC dc) {
        const Composition picture(window, dc);
        CopyBitmap(picture.dc(), 0, 0, picture.width(), picture.height(), d.background.bitmap);
        if (d.meterBitmap != nullptr)
            DrawBar(d, picture.dc());
        picture.Present(dc);
    });
}

} // namespace
} // namespace controls

HWND createPeakMono(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height,
                    LPCWSTR background, LPCWSTR meter) {
    using namespace controls;
    // The background comes before the window because its size decides the window's. Until the
    // block takes it over, this function must release it on failure.
    Background unlit = TakeBackground(instance, parent, background, x, y, width, height);
    HBITMAP lit = loadBitmapCached(instance, meter);
    const SIZE size = BackgroundSize(unlit, width, height);
    HWND window = CreateControlWindow(u"Kel_PeakMonoClass", instance, parent, id, x, y, size.cx, size.cy);
    if (window == nullptr) {
        ReleaseBackground(unlit);
        return nullptr;
    }
    PeakMonoData& d = *BlockOf<PeakMonoData>(window);
    d.level = 96;
    d.background = unlit;
    d.meterBitmap = lit;
    ShowWindow(window, SW_SHOWNORMAL);
    return window;
}

LRESULT CALLBACK peakMonoProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    using namespace controls;
    return ControlProcedure<PeakMonoData>(window, message, wParam, lParam, DLGC_WANTALLKEYS,
                                          [window](PeakMonoData& d, UINT m, WPARAM w, LPARAM l) {
                                              switch (m) {
                                              case WM_DESTROY:
                                                  ReleaseBackground(d.background);
                                                  return LRESULT{0};
                                              case WM_PAINT:
                                                  Paint(window, d);
                                                  return LRESULT{0};
                                              case WM_CTRL_SETMETER: {
                                                  // The low 32 bits of lParam are read as a signed
                                                  // number, so 0xFFFFFFFF means -1 whether or not the
                                                  // upper half is filled.
                                                  const LONG level = static_cast<std::int32_t>(
                                                      static_cast<std::uint64_t>(l));
                                                  if (level == d.level)
                                                      return LRESULT{0};
                                                  d.level = level;
                                                  // Both parts of the bar are redrawn, so a falling
                                                  // level covers rows that were lit before. Without a
                                                  // lit bitmap there is no bar to draw, but the level
                                                  // is still stored.
                                                  if (d.meterBitmap != nullptr)
                                                      DrawNow(window, [&](HDC dc) { DrawBar(d, dc); });
                                                  return LRESULT{0};
                                              }
                                              default:
                                                  return DefWindowProcW(window, m, w, l);
                                              }
                                          });
}

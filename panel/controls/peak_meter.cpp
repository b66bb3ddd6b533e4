/*
 * Shows two level bars over a background picture, with the state in a PeakData block attached to
 * the window. peakProc passes messages and that block to Handle, which repaints background and
 * bars on WM_PAINT but draws only the bars when a new level arrives. createPeak takes the
 * background first, because its size decides the window's, and fills the block before the window
 * is shown. The block then owns the background until WM_DESTROY.
 */
#include "panel/controls/peak_meter.h"

#include "panel/controls/bitmap_cache.h"
#include "panel/controls/control_library.h"
#include "panel/controls/control_window.h"

#include <cstdint>

namespace controls {
namespace {

struct PeakData {
    LONG meterLeft, meterRight; // percent
    Background background;
    HBITMAP meterBitmap; // the cache's, or null
};

// The two bars centred in a client of width x height: each bar's top rows black, the rest lit.
void DrawBars(const PeakData& d, HDC dc, int width, int height) {
    const int barWidth = BitmapSize(d.meterBitmap).cx;
    // With a client 20 wide and a bar 6 wide, x is 7 and the two places passed on are 6 and 13.
    const int x = (width - barWidth) / 2;
    DrawLevelBars(dc, d.meterBitmap, height, x - 1, x + barWidth, d.meterLeft, d.meterRight);
}

void Paint(HWND window, const PeakData& d) {
    PaintWith(window, [&](HDC dc) {
        const Composition picture(window, dc);
        CopyBitmap(picture.dc(), 0, 0, picture.width(), picture.height(), d.background.bitmap);
        if (d.meterBitmap != nullptr)
            DrawBars(d, picture.dc(), picture.width(), picture.height());
        picture.Present(dc);
    });
}

LRESULT Handle(HWND window, PeakData& d, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DESTROY:
        ReleaseBackground(d.background);
        return 0;
    case WM_PAINT:
        Paint(window, d);
        return 0;
    case WM_CTRL_SETMETER:
        // TakeLevels stands first so that the levels are stored even when there is no bar bitmap
        // to draw.
        if (TakeLevels(lParam, d.meterLeft, d.meterRight) && d.meterBitmap != nullptr)
            DrawNow(window, [&](HDC dc) {
                RECT client{};
                GetClientRect(window, &client);
                // No background is needed here: black and lit rows together cover the whole bar,
                // so the old level is overwritten.
                DrawBars(d, dc, client.right, client.bottom);
            });
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

} // namespace
} // namespace controls

HWND createPeak(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height,
                LPCWSTR background, LPCWSTR meter) {
    using namespace controls;
    Background back = TakeBackground(instance, parent, background, x, y, width, height);
    HBITMAP lit = loadBitmapCached(instance, meter);
    const SIZE size = BackgroundSize(back, width, height);
    HWND window = CreateControlWindow(u"Kel_PeakClass", instance, parent, id, x, y, size.cx, size.cy);
    if (window == nullptr) {
        // Without a window no WM_DESTROY will release the background, so it is released here.
        ReleaseBackground(back);
        return nullptr;
    }
    PeakData& d = *BlockOf<PeakData>(window);
    d.meterLeft = d.meterRight = 100;
    d.background = back;
    d.meterBitmap = lit;
    ShowWindow(window, SW_SHOWNORMAL);
    return window;
}

LRESULT CALLBACK peakProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    using namespace controls;
    return ControlProcedure<PeakData>(
        window, message, wParam, lParam, DLGC_WANTALLKEYS,
        [window](PeakData& d, UINT m, WPARAM w, LPARAM l) { return Handle(window, d, m, w, l); });
}

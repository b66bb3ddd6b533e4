/*
 * Shows one of two bitmaps for an on/off state kept in a data block that belongs to the window.
 * createToggle loads both pictures, sizes the window from one of them and fills the block before
 * showing the window. toggleProc then gets the same block back through ControlProcedure: painting
 * reads it, while the check, mouse button and capture messages share one handler that works on
 * state and pressed.
 */
#include "panel/controls/toggle.h"

#include "panel/controls/bitmap_cache.h"
#include "panel/controls/check_button.h"
#include "panel/controls/control_window.h"

namespace controls {
namespace {

// The bitmaps come from loadBitmapCached and nothing here deletes them.
struct ToggleData {
    LONG state; // 1 checked, 0 unchecked
    HBITMAP checkedImage, uncheckedImage;
    bool pressed; // the toggle took the press a release would complete
};

void Paint(HWND window, const ToggleData& d) {
    PaintWith(window, [&](HDC dc) {
        RECT client{};
        GetClientRect(window, &client);
        // Only a state of exactly 1 picks the checked image. Both images are drawn at the client
        // size, which came from one of them.
        CopyBitmap(dc, 0, 0, client.right, client.bottom, d.state == 1 ? d.checkedImage : d.uncheckedImage);
    });
}

} // namespace
} // namespace controls

HWND createToggle(HINSTANCE instance, HWND parent, int id, int x, int y, LPCWSTR checkedImage,
                  LPCWSTR uncheckedImage) {
    using namespace controls;
    HBITMAP checked = loadBitmapCached(instance, checkedImage);
    HBITMAP unchecked = loadBitmapCached(instance, uncheckedImage);
    // Without its checked image the toggle takes the unchecked one's size (none: no size).
    const SIZE size = BitmapSize(checked != nullptr ? checked : unchecked);
    HWND window = CreateControlWindow(u"Kel_TogleClass", instance, parent, id, x, y, size.cx, size.cy);
    if (window == nullptr)
        return nullptr;
    // The block is reached through the window, so it can be filled only after creation. ShowWindow
    // comes last so that the first visible paint finds both images.
    ToggleData& d = *BlockOf<ToggleData>(window);
    d.state = 0;
    d.checkedImage = checked;
    d.uncheckedImage = unchecked;
    ShowWindow(window, SW_SHOWNORMAL);
    return window;
}

LRESULT CALLBACK toggleProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    using namespace controls;
    return ControlProcedure<ToggleData>(window, message, wParam, lParam, DLGC_WANTALLKEYS,
                                        [window](ToggleData& d, UINT m, WPARAM w, LPARAM l) {
                                            switch (m) {
                                            case WM_PAINT:
                                                Paint(window, d);
                                                return LRESULT{0};
                                            case BM_GETCHECK:
                                            case BM_SETCHECK:
                                            case WM_LBUTTONDOWN:
                                            case WM_LBUTTONUP:
                                            // Losing the capture can end a press without a button
                                            // release, so this message goes to the code that also
                                            // receives pressed.
                                            case WM_CAPTURECHANGED:
                                                return CheckButtonMessage(window, d.state, d.pressed, m, w,
                                                                          Click::FlipsState);
                                            default:
                                                return DefWindowProcW(window, m, w, l);
                                            }
                                        });
}

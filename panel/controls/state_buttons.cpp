/*
 * Two window classes that show one bitmap per state: a three-state button and a four-state
 * indicator. Each creator loads its bitmaps through the cache, sizes the window by the first one,
 * fills the window's data block and only then shows it, because painting reads the block. The
 * window procedures get that block through ControlProcedure. BM_SETCHECK limits the state before
 * storing it, which keeps it a valid index for the images, and the repaint it asks for brings up
 * the new picture.
 */
#include "panel/controls/state_buttons.h"

#include "panel/controls/bitmap_cache.h"
#include "panel/controls/control_window.h"

#include <cstdint>

namespace controls {
namespace {

// The handles come from the bitmap cache, and nothing here deletes them when the window goes.
struct State3Data {
    LONG state;        // 0 .. 2
    HBITMAP images[3]; // the creator's order: state 1, state 2, state 0
};

struct State4Data {
    LONG state; // 0 .. 3
    HBITMAP images[4];
};

// A state given as a message word or creation value: above highest (taken as unsigned) becomes highest.
LONG Limited(std::uint64_t state, LONG highest) {
    // The comparison comes before the narrowing cast, so a huge value cannot wrap into range: -1
    // arrives as a very large number and gives highest, while 1 stays 1.
    return state > static_cast<std::uint64_t>(highest) ? highest : static_cast<LONG>(state);
}

void PaintImage(HWND window, HBITMAP image) {
    PaintWith(window, [&](HDC dc) {
        RECT client{};
        GetClientRect(window, &client);
        CopyBitmap(dc, 0, 0, client.right, client.bottom, image);
    });
}

HBITMAP ImageOf(const State3Data& d) {
    // Maps a state to its place in the creator's order: state 0 takes images[2], state 1 images[0]
    // and state 2 images[1]. The state must already be 0 .. 2, as it is not checked here.
    static constexpr int kImageOfState[3] = {2, 0, 1};
    return d.images[kImageOfState[d.state]];
}

HWND CreateImageButton(LPCWSTR className, HINSTANCE instance, HWND parent, int id, int x, int y,
                       HBITMAP first) {
    const SIZE size = BitmapSize(first);
    return CreateControlWindow(className, instance, parent, id, x, y, size.cx, size.cy);
}

} // namespace
} // namespace controls

HWND createState3(HINSTANCE instance, HWND parent, int id, int x, int y, LPCWSTR firstImage,
                  LPCWSTR secondImage, LPCWSTR thirdImage) {
    using namespace controls;
    const HBITMAP images[3] = {loadBitmapCached(instance, firstImage),
                               loadBitmapCached(instance, secondImage),
                               loadBitmapCached(instance, thirdImage)};
    HWND window = CreateImageButton(u"Kel_State3Class", instance, parent, id, x, y, images[0]);
    if (window == nullptr)
        return nullptr;
    State3Data& d = *BlockOf<State3Data>(window);
    // State and images must be in place before ShowWindow, since WM_PAINT looks up an image by the
    // state.
    d.state = 0;
    for (int i = 0; i < 3; ++i)
        d.images[i] = images[i];
    ShowWindow(window, SW_SHOWNORMAL);
    return window;
}

HWND createState4(HINSTANCE instance, HWND parent, int id, int x, int y, LPCWSTR image0, LPCWSTR image1,
                  LPCWSTR image2, LPCWSTR image3, LONG initialState) {
    using namespace controls;
    const HBITMAP images[4] = {loadBitmapCached(instance, image0), loadBitmapCached(instance, image1),
                               loadBitmapCached(instance, image2), loadBitmapCached(instance, image3)};
    HWND window = CreateImageButton(u"Kel_State4Class", instance, parent, id, x, y, images[0]);
    if (window == nullptr)
        return nullptr;
    State4Data& d = *BlockOf<State4Data>(window);
    // The cast to 32 unsigned bits sends a negative start to the top: -1 becomes 4294967295 and is
    // limited to 3, while 2 stays 2.
    d.state = Limited(static_cast<std::uint32_t>(initialState), 3);
    for (int i = 0; i < 4; ++i)
        d.images[i] = images[i];
    ShowWindow(window, SW_SHOWNORMAL);
    return window;
}

LRESULT CALLBACK state3Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    using namespace controls;
    return ControlProcedure<State3Data>(window, message, wParam, lParam, DLGC_WANTALLKEYS,
                                        [window](State3Data& d, UINT m, WPARAM w, LPARAM l) {
                                            switch (m) {
                                            case WM_PAINT:
                                                PaintImage(window, ImageOf(d));
                                                return LRESULT{0};
                                            case BM_GETCHECK:
                                                return LRESULT{d.state};
                                            case BM_SETCHECK:
                                                // The limit of 2 keeps the lookup in ImageOf inside
                                                // its table.
                                                d.state = Limited(w, 2);
                                                Repaint(window, false);
                                                return LRESULT{0};
                                            case WM_LBUTTONDOWN:
                                                // Capture brings the release here even when the
                                                // pointer has left the button by then, so the
                                                // WM_LBUTTONUP case can give the mouse back.
                                                SetCapture(window);
                                                SetFocus(window);
                                                // The picture changes only if the parent answers
                                                // with BM_SETCHECK.
                                                PostCommand(window, 0);
                                                return LRESULT{0};
                                            case WM_LBUTTONUP:
                                                ReleaseCapture();
                                                return LRESULT{0};
                                            default:
                                                return DefWindowProcW(window, m, w, l);
                                            }
                                        });
}

LRESULT CALLBACK state4Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    using namespace controls;
    return ControlProcedure<State4Data>(window, message, wParam, lParam, DLGC_WANTALLKEYS,
                                        [window](State4Data& d, UINT m, WPARAM w, LPARAM l) {
                                            switch (m) {
                                            case WM_PAINT:
                                                PaintImage(window, d.images[d.state]);
                                                return LRESULT{0};
                                            case BM_GETCHECK:
                                                return LRESULT{d.state};
                                            case BM_SETCHECK:
                                                // The state is used directly as the index into four
                                                // images, so 3 is the highest that may be stored.
                                                d.state = Limited(w, 3);
                                                Repaint(window, false);
                                                return LRESULT{0};
                                            case WM_LBUTTONDOWN:
                                            // Both are answered here without focus, capture or a
                                            // command, so a click has no effect on this control.
                                            case WM_LBUTTONUP:
                                                return LRESULT{0};
                                            default:
                                                return DefWindowProcW(window, m, w, l);
                                            }
                                        });
}

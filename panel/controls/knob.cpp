/*
 * Turns pointer, key and wheel input into an angle, and the angle into a position reported to the
 * parent. Input handlers change the angle and call Turned, which limits it, derives the position
 * and posts it. SBM_SETPOS runs the other way, storing a position, deriving the angle from it and
 * invalidating the window. Paint uses only the angle to place the indicator. The bitmaps come from
 * the shared cache, so the knob never deletes them.
 */
#include "panel/controls/knob.h"

#include "panel/controls/bitmap_cache.h"
#include "panel/controls/control_window.h"
#include "panel/controls/library_state.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace controls {
namespace {

constexpr float kTurnOffset = 2.3f; // radians: position 0 stands at -2.3
constexpr float kTurnSpan = 4.6f;   // radians of the whole turn
constexpr float kDragTurn = 0.05f;  // radians per pixel of pointer travel
constexpr float kStepTurn = 0.1f;   // radians per wheel step of a key or wheel notch

struct KnobData {
    float maxAngle, minAngle; // radians: 2.3 and -2.3
    float angle;              // radians, 0 straight up, clockwise positive
    LONG lastY;               // the pointer's height at the last press or drag step
    LONG focused;
    LONG position; // 0 .. range
    LONG range;
    LONG radius;                                 // pixels
    HBITMAP indicatorLit, indicator, background; // the cache's
    bool pressed;                                // the knob took the press the mouse is acting with
};

// Truncates toward zero: with range 100, angle 0 gives 2.3 / 4.6 * 100 = 50. A result that is not
// finite gives 0, because converting it to an integer would be undefined.
LONG PositionOf(const KnobData& d) {
    const float position = (d.angle + kTurnOffset) / kTurnSpan * static_cast<float>(d.range);
    return std::isfinite(position) ? LimitTo(static_cast<std::int64_t>(position), INT32_MIN, INT32_MAX) : 0;
}

// The inverse of PositionOf: position 25 of 100 gives 0.25 * 4.6 - 2.3 = -1.15 radians. A range of
// 0 is answered first to avoid dividing by it.
float AngleOf(const KnobData& d) {
    if (d.range == 0)
        return d.minAngle;
    return static_cast<float>(d.position) / static_cast<float>(d.range) * kTurnSpan - kTurnOffset;
}

// Limits the angle, takes the position from it and tells the parent.
void Turned(HWND window, KnobData& d, WORD code) {
    // Limiting comes first so that the position derived from the angle stays within the range, and
    // so that turning past an end stores up no extra travel to be undone.
    d.angle = d.angle < d.minAngle ? d.minAngle : d.angle > d.maxAngle ? d.maxAngle : d.angle;
    d.position = PositionOf(d);
    PostScroll(window, WM_HSCROLL, code, static_cast<WORD>(d.position));
}

void Paint(HWND window, const KnobData& d) {
    PaintWith(window, [&](HDC dc) {
        const Composition picture(window, dc);
        const SIZE back = BitmapSize(d.background);
        CopyBitmap(picture.dc(), 0, 0, back.cx, back.cy, d.background);
        HBITMAP indicator = d.focused != 0 ? d.indicatorLit : d.indicator;
        const SIZE size = BitmapSize(indicator);
        const double s = std::sin(static_cast<double>(d.angle)), c = std::cos(static_cast<double>(d.angle));
        // Sine drives x and cosine drives y because angle 0 points up. On a 60 x 60 background
        // with radius 20 and an 8 x 8 indicator, angle 0 puts the centre at (30, 10) and the
        // top-left corner at (26, 6).
        const int x = std::abs(back.cx / 2 + static_cast<int>(std::trunc(d.radius * s))) - size.cx / 2;
        const int y = std::abs(back.cy / 2 - static_cast<int>(std::trunc(d.radius * c))) - size.cy / 2;
        CopyBitmap(picture.dc(), x, y, size.cx, size.cy, indicator);
        picture.Present(dc);
    });
}

LRESULT Handle(HWND window, KnobData& d, UINT message, WPARAM wParam, LPARAM lParam) {
    // At a wheel step of 8 this is 0.8 radians; with range 100, one notch up from position 0
    // reaches 17 (0.8 / 4.6 * 100, truncated).
    const float step = static_cast<float>(ThisProcessLibrary().wheelStep) * kStepTurn;
    switch (message) {
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        d.focused = message == WM_SETFOCUS ? 1 : 0;
        Repaint(window, true);
        return 0;
    case WM_PAINT:
        Paint(window, d);
        return 0;
    case SBM_SETPOS:
        d.position = static_cast<std::int32_t>(static_cast<std::uint64_t>(wParam));
        // The position is not limited here, so the angle may lie beyond the end stops until the
        // next user turn limits it. Any fraction of a position the angle held is dropped.
        d.angle = AngleOf(d);
        Repaint(window, true);
        return 0;
    case SBM_GETPOS:
        return d.position;
    // Keys other than the two arrows leave the angle alone, yet the position is still posted.
    case WM_KEYDOWN:
        if (wParam == VK_UP)
            d.angle += step;
        else if (wParam == VK_DOWN)
            d.angle -= step;
        Turned(window, d, SB_THUMBPOSITION);
        return 0;
    case WM_MOUSEMOVE:
        if (wParam == 0) { // no key-state flag: the pointer only passes
            if (GetForegroundWindow() == GetParent(window))
                SetFocus(window);
            return 0;
        }
        if (d.pressed) {
            const LONG y = GET_Y_LPARAM(lParam);
            // Client y grows downward, so moving up makes the difference negative and the angle
            // larger: 10 pixels up add 0.5 radians.
            d.angle -= static_cast<float>(y - d.lastY) * kDragTurn;
            // Travel is measured from the previous step, not from the press, so each movement is
            // counted once.
            d.lastY = y;
            Turned(window, d, SB_THUMBTRACK);
        }
        return 0;
    case WM_LBUTTONDOWN:
        d.pressed = true;
        // Capture keeps the moves and the release coming when the pointer leaves the small window;
        // y may then be negative, which GET_Y_LPARAM preserves.
        SetCapture(window);
        d.lastY = GET_Y_LPARAM(lParam);
        return 0;
    case WM_LBUTTONUP:
        d.pressed = false;
        ReleaseCapture();
        return 0;
    case WM_CAPTURECHANGED:
        // lParam names the window gaining the capture. If it is another one, or none, the button
        // release may never arrive here, so the drag ends now.
        if (reinterpret_cast<HWND>(lParam) != window)
            d.pressed = false;
        return 0;
    case WM_LBUTTONDBLCLK:
        PostDoubleClick(window);
        return 0;
    case WM_MOUSEWHEEL:
        d.angle += static_cast<float>(WheelSign(wParam)) * step;
        Turned(window, d, SB_THUMBPOSITION);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

} // namespace
} // namespace controls

HWND createKnob(HINSTANCE instance, HWND parent, int id, int x, int y, LONG range, LONG radius,
                LPCWSTR background, LPCWSTR litIndicator, LPCWSTR indicator) {
    using namespace controls;
    // The pictures are loaded before the window exists because the background's size determines
    // the window's size.
    HBITMAP back = loadBitmapCached(instance, background);
    HBITMAP lit = loadBitmapCached(instance, litIndicator);
    HBITMAP normal = loadBitmapCached(instance, indicator);
    const SIZE size = BitmapSize(back);
    HWND window = CreateControlWindow(u"Kel_KnobClass", instance, parent, id, x, y, size.cx, size.cy);
    if (window == nullptr)
        return nullptr;
    KnobData& d = *BlockOf<KnobData>(window);
    // The block starts zeroed, and zero limits would pin the angle to 0, so both are set before
    // any input can arrive.
    d.maxAngle = kTurnOffset;
    d.minAngle = -kTurnOffset;
    d.angle = -kTurnOffset;
    d.focused = 0;
    d.position = 0;
    d.range = range;
    d.radius = radius;
    d.indicatorLit = lit;
    d.indicator = normal;
    d.background = back;
    ShowWindow(window, SW_SHOWNORMAL);
    return window;
}

LRESULT CALLBACK knobProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    using namespace controls;
    // DLGC_WANTALLKEYS keeps a dialog's keyboard handling from taking the arrow keys. Handle needs
    // no WM_DESTROY case, since the block owns no GDI objects and ControlProcedure frees it.
    return ControlProcedure<KnobData>(
        window, message, wParam, lParam, DLGC_WANTALLKEYS,
        [window](KnobData& d, UINT m, WPARAM w, LPARAM l) { return Handle(window, d, m, w, l); });
}

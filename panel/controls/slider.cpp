/*
 * Implements a vertical slider whose maximum is at the top. Mouse, key and wheel input goes to
 * Handle, which limits the new position, stores it and posts a scroll notice to the owner without
 * drawing. The thumb moves on screen when SBM_SETPOS arrives or the window is next painted.
 * ValueAt and ThumbTop convert between pixels and positions and must stay inverse to each other.
 * Both creators end in CreateSlider, which takes over the background and fills the VsData block
 * before showing the window.
 */
#include "panel/controls/slider.h"

#include "panel/controls/bitmap_cache.h"
#include "panel/controls/control_window.h"
#include "panel/controls/drawing.h"
#include "panel/controls/library_state.h"

#include <cstdint>

namespace controls {
namespace {

struct VsData {
    LONG travel;    // pixels: background height minus thumb height
    LONG travelTop; // pixels: the thumb's topmost place, 0
    LONG maxPos, minPos;
    LONG position;
    LONG focused;   // 1 with the focus, -1 once it is lost
    LONG halfThumb; // pixels
    Background background;
    HBITMAP thumbLit, thumb; // the cache's
    HBITMAP fillImage;       // the cache's, or null
    bool pressed;            // the slider took the press the mouse is acting with
};

// Takes 64 bits so that a step added near the ends of the LONG range cannot overflow before it is
// limited.
LONG Limit(const VsData& d, std::int64_t position) {
    return LimitTo(position, d.minPos, d.maxPos);
}

// The position whose thumb centre lies at height y.
LONG ValueAt(const VsData& d, LONG y) {
    // Measured upwards from the lowest thumb centre. With a travel of 100, half a thumb of 10 and
    // a range of 0 to 100, y = 10 gives 100, y = 60 gives 50 and y = 110 gives 0. At y = 0 the
    // result passes the maximum, so callers apply Limit.
    return mapLinear(d.maxPos, d.minPos, d.halfThumb + d.travel - y, d.travel, d.travelTop);
}

// The inverse of ValueAt: position 75 in that example puts the top at 25. The result is limited
// because SBM_SETPOS and the creator store positions without a range check.
LONG ThumbTop(const VsData& d) {
    return LimitTo(d.travel - mapLinear(d.travel, d.travelTop, d.position, d.maxPos, d.minPos), d.travelTop,
                   d.travel);
}

void Draw(HWND window, const VsData& d, HDC dc) {
    const Composition picture(window, dc);
    const SIZE back = BitmapSize(d.background.bitmap);
    CopyBitmap(picture.dc(), 0, 0, back.cx, back.cy, d.background.bitmap);
    const LONG top = ThumbTop(d);
    if (d.fillImage != nullptr) {
        const SIZE fill = BitmapSize(d.fillImage);
        // Source and target start at the same row, so the fill stays aligned with the background.
        // A fill 120 high and a top of 25 copy the lower 95 rows.
        CopyBitmap(picture.dc(), 0, top, fill.cx, fill.cy - top, d.fillImage, 0, top);
    }
    HBITMAP thumb = d.focused == 1 ? d.thumbLit : d.thumb;
    const SIZE size = BitmapSize(thumb);
    // The transparent copy alters its source: it draws from a scratch copy of the thumb.
    HBITMAP scratch = thumb != nullptr ? CreateCompatibleBitmap(dc, size.cx, size.cy) : nullptr;
    if (scratch != nullptr) {
        const BitmapDc copy(dc, scratch);
        CopyBitmap(copy.dc(), 0, 0, size.cx, size.cy, thumb);
        transparentBlt(picture.dc(), copy.dc(), (back.cx - size.cx) / 2, top, size.cx, size.cy);
    }
    picture.Present(dc);
    // The BitmapDc above has already gone out of scope; a bitmap cannot be deleted while it is
    // selected into a device context.
    if (scratch != nullptr)
        DeleteObject(scratch);
}

// Only the low 16 bits travel in the message, so -5 is sent as 65531. SBM_GETPOS returns the full
// position.
void Notify(HWND window, WORD code, LONG position = 0) {
    PostScroll(window, WM_VSCROLL, code, static_cast<WORD>(position));
}

LRESULT Handle(HWND window, VsData& d, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DESTROY:
        ReleaseBackground(d.background);
        return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        d.focused = message == WM_SETFOCUS ? 1 : -1;
        Repaint(window, false);
        return 0;
    case WM_PAINT:
        PaintWith(window, [&](HDC dc) { Draw(window, d, dc); });
        return 0;
    case SBM_SETPOS: {
        // Keeps the low 32 bits as a signed number, so negative positions survive. No notice is
        // posted, so an owner may set the position in answer to one without starting a loop.
        d.position = static_cast<std::int32_t>(static_cast<std::uint64_t>(wParam));
        DrawNow(window, [&](HDC dc) { Draw(window, d, dc); });
        return 0;
    }
    case SBM_GETPOS:
        return d.position;
    case WM_KEYDOWN:
        if (wParam != VK_UP && wParam != VK_DOWN)
            return 0;
        d.position = Limit(d, std::int64_t{d.position} + (wParam == VK_UP ? 1 : -1));
        Notify(window, SB_THUMBPOSITION);
        return 0;
    case WM_MOUSEMOVE: {
        if (wParam == 0) { // no key-state flag: the pointer only passes
            // Key and wheel messages go to the window with the focus, so merely pointing at the
            // slider makes both work.
            if (GetFocus() != window)
                SetFocus(window);
            return 0;
        }
        // A drag that began in another window and passes over this one must not move the thumb.
        if (!d.pressed)
            return 0;
        // Read unsigned: a pointer captured above or left of the slider reads large and is ignored.
        const LONG x = LOWORD(static_cast<std::uint64_t>(lParam)),
                   y = HIWORD(static_cast<std::uint64_t>(lParam));
        RECT client{};
        GetClientRect(window, &client);
        if (x >= client.right || y >= client.bottom)
            return 0;
        d.position = Limit(d, ValueAt(d, y));
        Notify(window, SB_THUMBTRACK, d.position);
        return 0;
    }
    case WM_LBUTTONDOWN:
        d.pressed = true;
        SetFocus(window);
        SetCapture(window);
        return 0;
    case WM_LBUTTONUP: {
        const bool pressed = d.pressed;
        // Cleared before ReleaseCapture, which sends WM_CAPTURECHANGED at once; the local copy
        // keeps the answer for the test below.
        d.pressed = false;
        if (pressed) {
            // Read signed, unlike a move: a release 20 pixels above the slider gives y = -20 and
            // ends at the maximum.
            d.position = Limit(d, ValueAt(d, GET_Y_LPARAM(lParam)));
            Notify(window, 0);
        }
        ReleaseCapture();
        return 0;
    }
    case WM_CAPTURECHANGED:
        // lParam names the window that gains the mouse. Losing it to another window, or to none,
        // ends the drag without a new position.
        if (reinterpret_cast<HWND>(lParam) != window)
            d.pressed = false;
        return 0;
    case WM_LBUTTONDBLCLK:
        d.pressed = true; // the release that follows sets the value, as after a press
        PostDoubleClick(window);
        return 0;
    case WM_MOUSEWHEEL:
        d.position = Limit(d, std::int64_t{d.position} +
                                  WheelSign(wParam) * std::int64_t{ThisProcessLibrary().wheelStep});
        Notify(window, SB_THUMBPOSITION);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

HWND CreateSlider(Background background, HBITMAP fill, HINSTANCE instance, HWND parent, int id, int x, int y,
                  int width, int height, LONG minimum, LONG maximum, LPCWSTR thumbName,
                  LPCWSTR litThumbName) {
    HBITMAP thumb = loadBitmapCached(instance, thumbName);
    HBITMAP thumbLit = loadBitmapCached(instance, litThumbName);
    const SIZE size = BackgroundSize(background, width, height);
    HWND window = CreateControlWindow(u"Kel_VSClass", instance, parent, id, x, y, size.cx, size.cy);
    if (window == nullptr) {
        // The background was handed over with the call, so a failure must release it here; callers
        // do not.
        ReleaseBackground(background);
        return nullptr;
    }
    VsData& d = *BlockOf<VsData>(window);
    const LONG thumbHeight = BitmapSize(thumb).cy;
    // A slider 120 high with a thumb of 20 has a travel of 100.
    d.travel = size.cy - thumbHeight;
    d.travelTop = 0;
    d.maxPos = maximum;
    d.minPos = minimum;
    d.position = 0;
    d.focused = 0;
    d.halfThumb = thumbHeight / 2;
    d.background = background;
    d.thumbLit = thumbLit;
    d.thumb = thumb;
    d.fillImage = fill;
    ShowWindow(window, SW_SHOWNORMAL);
    return window;
}

} // namespace
} // namespace controls

HWND createVS(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height, LONG minimum,
              LONG maximum, LPCWSTR background, LPCWSTR thumb, LPCWSTR litThumb) {
    using namespace controls;
    Background back = TakeBackground(instance, parent, background, x, y, width, height);
    // A named background is its own fill: drawing it again below the thumb changes nothing.
    HBITMAP fill = back.owned ? nullptr : back.bitmap;
    return CreateSlider(back, fill, instance, parent, id, x, y, width, height, minimum, maximum, thumb,
                        litThumb);
}

HWND createVSOverHost(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height,
                      LONG minimum, LONG maximum, LPCWSTR fill, LPCWSTR thumb, LPCWSTR litThumb) {
    using namespace controls;
    Background back = TakeBackground(instance, parent, nullptr, x, y, width, height);
    // Here the fill differs from the snapshot behind it, so it shows from the thumb's top
    // downwards as a level.
    HBITMAP fillImage = fill != nullptr ? loadBitmapCached(instance, fill) : nullptr;
    return CreateSlider(back, fillImage, instance, parent, id, x, y, width, height, minimum, maximum, thumb,
                        litThumb);
}

LRESULT CALLBACK vsProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    using namespace controls;
    return ControlProcedure<VsData>(
        window, message, wParam, lParam, DLGC_WANTALLKEYS,
        [window](VsData& d, UINT m, WPARAM w, LPARAM l) { return Handle(window, d, m, w, l); });
}

/*
 * Turns a pointer angle, a key or a wheel step into a bounded position and draws that position as
 * a cross on an arc. Each window has one RoundVsData block, filled by createRoundVS and handed to
 * Handle by roundVSProc. TakePointer converts an angle into a position and Paint converts a
 * position back into an angle. Mouse turning is a drag that starts with a press, posts tracking
 * notices as the index changes and ends with one final notice if anything changed. Keys and the
 * wheel skip the angle and post the final notice directly.
 */
#include "panel/controls/value_ring.h"

#include "panel/controls/bitmap_cache.h"
#include "panel/controls/control_window.h"
#include "panel/controls/library_state.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace controls {
namespace {

// The position is what gets reported and drawn. The angle index only remembers where the pointer
// last put the ring.
struct RoundVsData {
    LONG degreeMax, degreeBase; // 359 and 0: one turn onto whole degrees
    // Written at creation and by TakePointer only. Keys, the wheel and SBM_SETPOS change position
    // alone.
    LONG angleIndex;            // degrees past startAngle, clockwise
    LONG position;
    LONG maxPos, minPos;
    LONG enabled;    // the check state: 1 lets the mouse turn the ring
    LONG radius;     // pixels from the centre to the marker
    LONG markSize;   // pixels of each arm of the marker
    LONG startAngle; // degrees clockwise from straight up: 225, the lower left
    LONG sweep;      // degrees of the arc: 270
    // Owned by the window and released at WM_DESTROY, unlike activeImage.
    Background background;
    HBITMAP activeImage; // the cache's, or null
    LONG centreX, centreY;
    bool dragging, changed; // a drag is under way; it moved the value since its last final notice
};

// Takes 64 bits so that a step added to a position near the end of the LONG range cannot overflow
// before it is limited.
LONG Limit(const RoundVsData& d, std::int64_t position) {
    return LimitTo(position, d.minPos, d.maxPos);
}

// Takes the value under the pointer (client coordinates); answers whether the index changed. In the
// gap at the bottom the index stays.
bool TakePointer(RoundVsData& d, LPARAM where) {
    const LONG dx = GET_X_LPARAM(where) - d.centreX, dy = GET_Y_LPARAM(where) - d.centreY;
    double a;
    if (dx != 0) {
        // The arctangent gives the angle from the horizontal; 90 minus it gives degrees clockwise
        // from straight up. With dx 10 and dy -10 it is 90 - 45 = 45, the upper right. The minus
        // before dy is there because client y grows downwards.
        a = 90.0 - std::atan(-static_cast<double>(dy) / dx) * 180.0 / std::numbers::pi;
        // The arctangent cannot tell opposite directions apart, so the left half is turned by half
        // a circle: dx -10 and dy 10 give 45 + 180 = 225, the start of the arc.
        if (dx < 0)
            a += 180.0;
    } else {
        // Straight above or below the centre there is no quotient to take. The centre itself
        // counts as below, 180, which lies in the gap.
        a = dy < 0 ? 0.0 : 180.0;
    }
    a -= d.startAngle;
    while (a < 0)
        a += 360.0;
    while (a >= 360.0)
        a -= 360.0;
    // With degreeMax 359 and degreeBase 0 this cuts a to whole degrees: straight up is 0 - 225 +
    // 360 = 135, so index 135.
    LONG index = d.degreeBase - static_cast<LONG>(std::trunc((d.degreeMax + 1 - d.degreeBase) * a / -360.0));
    if (index > d.sweep)
        index = d.angleIndex;
    const bool changed = index != d.angleIndex;
    d.angleIndex = index;
    // Index 0 gives minPos and index 270 gives maxPos. With a range of 0 to 100, index 135 gives
    // 100 * 135 / 270 = 50. Neighbouring degrees can give the same position, so a changed index
    // does not always mean a changed value.
    const LONG span = d.sweep - d.degreeBase;
    if (span != 0)
        d.position = static_cast<LONG>(
            std::int64_t{d.maxPos - d.minPos} * (d.angleIndex - d.degreeBase) / span + d.minPos);
    return changed;
}

void Paint(HWND window, const RoundVsData& d) {
    PaintWith(window, [&](HDC dc) {
        RECT client{};
        GetClientRect(window, &client);
        CopyBitmap(dc, 0, 0, client.right, client.bottom,
                   d.enabled == 1 ? d.activeImage : d.background.bitmap);
        // The marker's mapping spreads maxPos - minPos + 1 values over the arc's 271 whole degrees.
        const std::int64_t values = std::int64_t{d.maxPos} - d.minPos + 1;
        // The division drops the fraction: for 0 to 100, position 50 gives 271 * 50 / 101 = 134,
        // drawn at (134 + 225) % 360 = 359 degrees, just left of the top. The 64-bit operands keep
        // the product from overflowing.
        const std::int64_t along = values != 0 ? std::int64_t{d.sweep - d.degreeBase + 1} *
                                                     (std::int64_t{d.position} - d.minPos) / values
                                               : 0;
        const double degrees = static_cast<double>((along + d.startAngle + d.degreeBase) % 360);
        const double radians = degrees * std::numbers::pi / 180.0;
        // The angle runs clockwise from the top, so the sine gives x and the cosine gives y,
        // subtracted because y grows downwards.
        const int x = d.centreX + static_cast<int>(std::trunc(std::sin(radians) * d.radius));
        const int y = d.centreY - static_cast<int>(std::trunc(std::cos(radians) * d.radius));
        SelectObject(dc, GetStockObject(BLACK_PEN));
        const POINT arms[] = {{d.markSize, 0}, {-d.markSize, 0}, {0, d.markSize}, {0, -d.markSize}};
        // LineTo leaves out its end point. Starting each arm at the centre therefore keeps the
        // cross symmetric: a markSize of 2 makes it 3 pixels across.
        for (const POINT& arm : arms) {
            MoveToEx(dc, x, y, nullptr);
            LineTo(dc, x + arm.x, y + arm.y);
        }
    });
}

// Invalidates the whole ring with erasing and paints it at once.
void Redraw(HWND window) {
    Repaint(window, true);
    UpdateWindow(window);
}

// Only the low 16 bits of the position fit in the notice, so -1 arrives as 65535. SBM_GETPOS
// answers the full value.
void Notify(HWND window, const RoundVsData& d, WORD code) {
    PostScroll(window, WM_VSCROLL, code, static_cast<WORD>(d.position));
}

LRESULT Handle(HWND window, RoundVsData& d, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DESTROY:
        ReleaseBackground(d.background);
        return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        Redraw(window);
        return 0;
    case WM_PAINT:
        Paint(window, d);
        return 0;
    case SBM_SETPOS:
        // The low 32 bits are read as a signed number, so negative positions survive the trip
        // through wParam. The parent gets no notice of a position set this way.
        d.position = static_cast<std::int32_t>(static_cast<std::uint64_t>(wParam));
        Redraw(window);
        return 0;
    case SBM_GETPOS:
        return d.position;
    case BM_GETCHECK:
        return d.enabled == 1 ? 1 : 0;
    case BM_SETCHECK:
        if (wParam == 0 || wParam == 1)
            d.enabled = static_cast<LONG>(wParam);
        Redraw(window);
        return 0;
    case WM_KEYDOWN:
        if (wParam != VK_UP && wParam != VK_DOWN)
            return 0;
        // At a limit the position stays, but the notice is still posted.
        d.position = Limit(d, std::int64_t{d.position} + (wParam == VK_UP ? 1 : -1));
        Notify(window, d, SB_THUMBPOSITION);
        Redraw(window);
        return 0;
    case WM_MOUSEMOVE:
        // Hovering takes the keyboard focus, so the arrow keys reach the ring without a click.
        if (wParam == 0) { // no key-state flag: the pointer only passes
            if (GetFocus() != window)
                SetFocus(window);
            return 0;
        }
        // A key-state flag alone is not enough: the button may have been pressed over another
        // window, or only Ctrl may be down.
        if (d.dragging && TakePointer(d, lParam)) {
            d.changed = true;
            Notify(window, d, SB_THUMBTRACK);
            Redraw(window);
        }
        return 0;
    case WM_LBUTTONDOWN:
        if (d.enabled != 1 || d.dragging)
            return 0;
        d.dragging = true;
        d.changed = false;
        // With the capture, the moves and the release still arrive when the pointer leaves the
        // ring.
        SetCapture(window);
        SetFocus(window);
        // The press itself moves the value to the pointer; no movement is needed.
        if (TakePointer(d, lParam)) {
            d.changed = true;
            Notify(window, d, SB_THUMBTRACK);
        }
        Redraw(window);
        return 0;
    case WM_LBUTTONUP:
        if (!d.dragging)
            return 0;
        d.dragging = false;
        ReleaseCapture();
        // The release point counts too, so a last move is tracked before the final notice.
        if (TakePointer(d, lParam)) {
            Notify(window, d, SB_THUMBTRACK);
            d.changed = true;
        }
        // A press and release that never change the index post nothing.
        if (d.changed) {
            Notify(window, d, SB_THUMBPOSITION);
            d.changed = false;
        }
        Redraw(window);
        return 0;
    case WM_LBUTTONDBLCLK:
        PostDoubleClick(window);
        return 0;
    case WM_MOUSEWHEEL:
        // Only the direction of the wheel turn counts; its length comes from the library's
        // wheelStep.
        d.position = Limit(d, std::int64_t{d.position} +
                                  WheelSign(wParam) * std::int64_t{ThisProcessLibrary().wheelStep});
        Notify(window, d, SB_THUMBPOSITION);
        Redraw(window);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

} // namespace
} // namespace controls

HWND createRoundVS(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height, LONG minimum,
                   LONG maximum, LPCWSTR active, LPCWSTR background) {
    using namespace controls;
    // Taken before the window exists: its size sets the window's size, and a snapshot cannot
    // contain the ring itself.
    Background back = TakeBackground(instance, parent, background, x, y, width, height);
    HBITMAP activeImage = active != nullptr ? loadBitmapCached(instance, active) : nullptr;
    const SIZE size = BackgroundSize(back, width, height);
    HWND window = CreateControlWindow(u"Kel_RoundVSClass", instance, parent, id, x, y, size.cx, size.cy);
    if (window == nullptr) {
        // Without a window no WM_DESTROY will come to release the background.
        ReleaseBackground(back);
        return nullptr;
    }
    RoundVsData& d = *BlockOf<RoundVsData>(window);
    d.degreeMax = 359;
    d.degreeBase = 0;
    d.angleIndex = 0;
    d.position = minimum;
    d.maxPos = maximum;
    d.minPos = minimum;
    d.enabled = 0;
    // Leaves room for the marker inside the smaller side: 100 x 80 gives 80 / 2 - 3 = 37, and the
    // arms add 2 at most.
    d.radius = std::min(size.cx, size.cy) / 2 - 3;
    d.markSize = 2;
    d.startAngle = 225;
    d.sweep = 270;
    d.background = back;
    d.activeImage = activeImage;
    RECT client{};
    GetClientRect(window, &client);
    d.centreX = client.right / 2;
    d.centreY = client.bottom / 2;
    ShowWindow(window, SW_SHOWNORMAL);
    return window;
}

LRESULT CALLBACK roundVSProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    using namespace controls;
    return ControlProcedure<RoundVsData>(
        window, message, wParam, lParam, DLGC_WANTALLKEYS,
        [window](RoundVsData& d, UINT m, WPARAM w, LPARAM l) { return Handle(window, d, m, w, l); });
}

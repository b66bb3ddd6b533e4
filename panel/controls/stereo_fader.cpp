/*
 * A vertical fader with two thumbs whose window procedure passes its messages to Handle. Hovering
 * takes the focus and picks a zone, and the zone says which positions a drag moves. Key, wheel,
 * drag and release store limited positions in the data block and post WM_VSCROLL without
 * refreshing the picture; the parent can read the positions with SBM_GETPOS and send them back
 * with SBM_SETPOS, which repaints. CreateFader fills the block before it shows the window, and
 * WM_DESTROY releases the background.
 */
#include "panel/controls/stereo_fader.h"

#include "panel/controls/bitmap_cache.h"
#include "panel/controls/control_library.h"
#include "panel/controls/control_window.h"
#include "panel/controls/drawing.h"
#include "panel/controls/library_state.h"

#include <cstdint>

namespace controls {
namespace {

// The fader's data block. Positions and levels are signed 32-bit; y grows downwards in pixels.
struct DblvsData {
    LONG travel;                // the thumbs' travel: background height - left thumb height
    LONG travelTop;             // the thumbs' topmost y, 0
    LONG maxPos, minPos;        // the position range
    LONG meterLeft, meterRight; // meter levels in percent
    LONG leftPos, rightPos;
    LONG selection;                   // what the mouse acts on: -1 nothing, 0 left, 1 both, 2 right
    LONG halfThumb;                   // half the left thumb's height
    LONG zoneLeftEnd, zoneRightStart; // 0.3 and 0.7 of the width: the three zones' bounds
    Background background;            // behind the thumbs: a snapshot the creator made, or the cache's
    HBITMAP leftThumb, leftThumbLit, rightThumb, rightThumbLit;
    HBITMAP meterBitmap; // one lit meter bar, or null for no meter
    bool pressed;        // the fader took the press the mouse is acting with
};

constexpr LONG kNothing = -1, kLeft = 0, kBoth = 1, kRight = 2;

// A bound belongs to the zone on its right. A width of 105 gives the bounds 31 and 73: x 30 is
// left, 31 to 72 is both and 73 is right.
LONG faderZone(const DblvsData& d, LONG x) {
    return x < d.zoneLeftEnd ? kLeft : x < d.zoneRightStart ? kBoth : kRight;
}

// Takes 64 bits so that a step can be added to a position at the edge of the 32-bit range without
// overflow before the limit applies.
LONG Limit(const DblvsData& d, std::int64_t position) {
    return LimitTo(position, d.minPos, d.maxPos);
}
// Limits the thumb that was not moved too, because SBM_SETPOS may have stored a position outside
// the range.
void LimitBoth(DblvsData& d) {
    d.leftPos = Limit(d, d.leftPos);
    d.rightPos = Limit(d, d.rightPos);
}

// The position whose thumb centre lies at height y.
LONG ValueAt(const DblvsData& d, LONG y) {
    // The third argument turns y into a height above the lowest place. With a background 200 high
    // and a thumb of 20, travel is 180 and halfThumb 10: y 10 gives 180, the top, and y 190 gives
    // 0, the bottom. A y above or below that leaves the track, so callers follow up with
    // LimitBoth.
    return mapLinear(d.maxPos, d.minPos, d.halfThumb + d.travel - y, d.travel, d.travelTop);
}

// The thumb's top for a position, within travelTop .. travel.
LONG ThumbTop(const DblvsData& d, LONG position) {
    // The subtraction puts the maximum at the top, as y grows downwards. The limit keeps a thumb
    // on its track even when SBM_SETPOS stored a position beyond the range.
    return LimitTo(d.travel - mapLinear(d.travel, d.travelTop, position, d.maxPos, d.minPos), d.travelTop,
                   d.travel);
}

// Stores a position by what the mouse acts on.
void StoreBy(DblvsData& d, LONG which, LONG value) {
    // The middle zone gives both thumbs the same value, so a distance between them is lost; with
    // kNothing neither changes.
    if (which == kLeft || which == kBoth)
        d.leftPos = value;
    if (which == kRight || which == kBoth)
        d.rightPos = value;
}

void Notify(HWND fader, WPARAM wParam) {
    PostMessageW(GetParent(fader), WM_VSCROLL, wParam, reinterpret_cast<LPARAM>(fader));
}

// The two meter bars between the thumbs, either side of the client's middle.
void DrawMeter(const DblvsData& d, HDC dc, int clientWidth, int clientHeight) {
    const int a = (clientWidth - 2) / 2;
    DrawLevelBars(dc, d.meterBitmap, clientHeight, a - 1, a + 2, d.meterLeft, d.meterRight);
}

void Paint(HWND window, const DblvsData& d) {
    PaintWith(window, [&](HDC dc) {
        // The layers are put together in a separate picture and reach the window in one step by
        // Present. The thumbs come last so that they cover the background and the meter.
        const Composition picture(window, dc);
        CopyBitmap(picture.dc(), 0, 0, picture.width(), picture.height(), d.background.bitmap);
        if (d.meterBitmap != nullptr)
            DrawMeter(d, picture.dc(), picture.width(), picture.height());
        const bool leftLit = d.selection == kLeft || d.selection == kBoth;
        HBITMAP left = leftLit ? d.leftThumbLit : d.leftThumb;
        const SIZE leftSize = BitmapSize(left);
        CopyBitmap(picture.dc(), 0, ThumbTop(d, d.leftPos), leftSize.cx, leftSize.cy, left);
        // A fader given no right images draws the right thumb with the left ones, by the left rule.
        const bool ownRight = d.rightThumb != nullptr && d.rightThumbLit != nullptr;
        HBITMAP right = ownRight
                            ? (d.selection == kBoth || d.selection == kRight ? d.rightThumbLit : d.rightThumb)
                            : left;
        const SIZE rightSize = BitmapSize(right);
        CopyBitmap(picture.dc(), picture.width() - rightSize.cx, ThumbTop(d, d.rightPos), rightSize.cx,
                   rightSize.cy, right);
        picture.Present(dc);
    });
}

void MouseMove(HWND window, DblvsData& d, WPARAM keys, LPARAM where) {
    if (keys == 0)
        d.pressed = false; // the button is up: whatever press there was is over
    // While another window is in front, a pointer passing over must not take the focus, and a drag
    // pauses as well.
    if (GetForegroundWindow() != GetParent(window))
        return;
    const LONG x = GET_X_LPARAM(where), y = GET_Y_LPARAM(where);
    RECT client{};
    GetClientRect(window, &client);
    // Capture also delivers moves from outside the client; they are dropped, so the positions stay
    // put until the pointer comes back or the button is released.
    if (x < client.left || y < client.top || x >= client.right || y >= client.bottom)
        return;
    if (keys != 0 && d.pressed) {
        // The selection picked before the drag is kept, so moving sideways into another zone does
        // not change which thumbs follow.
        StoreBy(d, d.selection, ValueAt(d, y));
        LimitBoth(d);
        Notify(window, keys);
        return;
    }
    // The focus lets the keys reach the fader, and losing it later is what clears the lit thumbs.
    SetFocus(window);
    const LONG zone = faderZone(d, x);
    if (zone != d.selection) {
        d.selection = zone;
        Repaint(window, false);
    }
}

void ButtonUp(HWND window, DblvsData& d, LPARAM where) {
    if (!d.pressed)
        return; // a press that began elsewhere changes nothing
    d.pressed = false;
    // The zone is read again at the release point. That point may lie outside the client, since
    // the bounds are not tested here; LimitBoth then brings the value into range.
    StoreBy(d, faderZone(d, GET_X_LPARAM(where)), ValueAt(d, GET_Y_LPARAM(where)));
    LimitBoth(d);
    Notify(window, 0);
    ReleaseCapture();
}

void Wheel(HWND window, DblvsData& d, WPARAM wParam, LPARAM where) {
    // Wheel messages carry screen coordinates, unlike the other mouse messages here, so they are
    // converted before the zone is looked up.
    POINT pointer{GET_X_LPARAM(where), GET_Y_LPARAM(where)};
    ScreenToClient(window, &pointer);
    const LONG zone = faderZone(d, pointer.x);
    const std::int64_t step = WheelSign(wParam) * std::int64_t{ThisProcessLibrary().wheelStep};
    // Collects 1 for left and 2 for right, so the middle zone gives 3: a wParam of 0x00780000 is
    // then posted as 0x00780003.
    WPARAM moved = 0;
    if (zone == kLeft || zone == kBoth) {
        d.leftPos = Limit(d, d.leftPos + step);
        moved += 1;
    }
    if (zone == kBoth || zone == kRight) {
        d.rightPos = Limit(d, d.rightPos + step);
        moved += 2;
    }
    LimitBoth(d);
    Notify(window, wParam + moved);
}

void Key(HWND window, DblvsData& d, WPARAM key) {
    // Other keys give a change of 0 but still limit both positions and post the message.
    const LONG change = key == VK_UP ? 1 : key == VK_DOWN ? -1 : 0;
    d.leftPos = Limit(d, std::int64_t{d.leftPos} + change);
    d.rightPos = Limit(d, std::int64_t{d.rightPos} + change);
    Notify(window, 0);
}

LRESULT Handle(HWND window, DblvsData& d, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DESTROY:
        ReleaseBackground(d.background);
        return 0;
    case WM_SETFOCUS:
        Repaint(window, false);
        return 0;
    case WM_KILLFOCUS:
        d.selection = kNothing;
        Repaint(window, false);
        return 0;
    case WM_PAINT:
        Paint(window, d);
        return 0;
    case SBM_SETPOS:
        // The casts to 16 bits restore the sign of each half: 0xFFFB0005 gives left 5 and right
        // -5.
        d.leftPos = static_cast<std::int16_t>(LOWORD(static_cast<std::uint64_t>(lParam)));
        d.rightPos = static_cast<std::int16_t>(HIWORD(static_cast<std::uint64_t>(lParam)));
        Repaint(window, false);
        return 0;
    case SBM_GETPOS:
        // Masking the left half keeps its sign bits out of the right one: left -5 and right 3 pack
        // as 0x0003FFFB.
        return static_cast<std::int32_t>((static_cast<std::uint32_t>(d.rightPos) << 16) |
                                         (static_cast<std::uint32_t>(d.leftPos) & 0xFFFF));
    case WM_KEYDOWN:
        Key(window, d, wParam);
        return 0;
    case WM_MOUSEMOVE:
        MouseMove(window, d, wParam, lParam);
        return 0;
    case WM_LBUTTONDOWN:
        d.pressed = true;
        SetFocus(window);
        SetCapture(window);
        return 0;
    case WM_LBUTTONUP:
        ButtonUp(window, d, lParam);
        return 0;
    case WM_LBUTTONDBLCLK:
        d.pressed = true; // the release that follows sets the value, as after a press
        PostDoubleClick(window);
        return 0;
    case WM_CAPTURECHANGED:
        // lParam is the window that gains the capture. When another one takes it, the release may
        // not arrive here, so the press counts as over.
        if (reinterpret_cast<HWND>(lParam) != window)
            d.pressed = false;
        return 0;
    case WM_MOUSEWHEEL:
        Wheel(window, d, wParam, lParam);
        return 0;
    case WM_CTRL_SETMETER:
        // TakeLevels is called first so that it runs even without a meter bitmap. Only the bars
        // are drawn, over the picture already on screen.
        if (TakeLevels(lParam, d.meterLeft, d.meterRight) && d.meterBitmap != nullptr)
            DrawNow(window, [&](HDC dc) {
                RECT client{};
                GetClientRect(window, &client);
                DrawMeter(d, dc, client.right, client.bottom);
            });
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

HWND CreateFader(bool overHost, HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height,
                 LONG minimum, LONG maximum, LPCWSTR backgroundName, LPCWSTR leftThumb, LPCWSTR leftThumbLit,
                 LPCWSTR rightThumb, LPCWSTR rightThumbLit, LPCWSTR meter) {
    Background background = TakeBackground(instance, parent, backgroundName, x, y, width, height);
    if (overHost) {
        // The first background only sets the size; the fader draws over the host at its own place.
        const SIZE size = BackgroundSize(background, width, height);
        ReleaseBackground(background);
        HBITMAP snapshot = snapshotBackground(parent, x, y, size.cx, size.cy);
        background = {snapshot, snapshot != nullptr};
    }
    HBITMAP thumbs[4] = {loadBitmapCached(instance, leftThumb), loadBitmapCached(instance, leftThumbLit),
                         loadBitmapCached(instance, rightThumb), loadBitmapCached(instance, rightThumbLit)};
    HBITMAP meterBitmap = loadBitmapCached(instance, meter);
    const SIZE size = BackgroundSize(background, width, height);
    HWND window = CreateControlWindow(u"Kel_DBLVSClass", instance, parent, id, x, y, size.cx, size.cy);
    if (window == nullptr) {
        // There is no window whose WM_DESTROY could free the background, so it is released here;
        // once stored in the block, that message does it.
        ReleaseBackground(background);
        return nullptr;
    }
    DblvsData& d = *BlockOf<DblvsData>(window);
    // The left thumb's height sets the travel and the centre for both thumbs, so a right image of
    // another height is placed by the left one's numbers.
    const LONG thumbHeight = BitmapSize(thumbs[0]).cy;
    d.background = background;
    d.leftThumb = thumbs[0];
    d.leftThumbLit = thumbs[1];
    d.rightThumb = thumbs[2];
    d.rightThumbLit = thumbs[3];
    d.meterBitmap = meterBitmap;
    d.travel = size.cy - thumbHeight;
    d.travelTop = 0;
    d.zoneLeftEnd = static_cast<LONG>(size.cx * 0.3);
    d.zoneRightStart = static_cast<LONG>(size.cx * 0.7);
    d.maxPos = maximum;
    d.minPos = minimum;
    d.halfThumb = thumbHeight / 2;
    d.leftPos = d.rightPos = maximum;
    d.meterLeft = d.meterRight = 100;
    d.selection = kNothing;
    ShowWindow(window, SW_SHOWNORMAL);
    return window;
}

} // namespace
} // namespace controls

HWND createDBLVS(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height, LONG minimum,
                 LONG maximum, LPCWSTR background, LPCWSTR leftThumb, LPCWSTR leftThumbLit,
                 LPCWSTR rightThumb, LPCWSTR rightThumbLit, LPCWSTR meter) {
    return controls::CreateFader(false, instance, parent, id, x, y, width, height, minimum, maximum,
                                 background, leftThumb, leftThumbLit, rightThumb, rightThumbLit, meter);
}

HWND createDBLVSOverHost(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height,
                         LONG minimum, LONG maximum, LPCWSTR background, LPCWSTR leftThumb,
                         LPCWSTR leftThumbLit, LPCWSTR rightThumb, LPCWSTR rightThumbLit, LPCWSTR meter) {
    return controls::CreateFader(true, instance, parent, id, x, y, width, height, minimum, maximum,
                                 background, leftThumb, leftThumbLit, rightThumb, rightThumbLit, meter);
}

LRESULT CALLBACK dblvsProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    using namespace controls;
    return ControlProcedure<DblvsData>(
        window, message, wParam, lParam, DLGC_WANTALLKEYS,
        [window](DblvsData& d, UINT m, WPARAM w, LPARAM l) { return Handle(window, d, m, w, l); });
}

// Library-internal: what every control's window procedure and creator share: the data block on
// GWLP_USERDATA, the control's window itself, its notifications, its background and the memory DCs it
// draws with.
#pragma once

#include "platform/win32/windows.h"

#include <cstddef>
#include <cstdint>
#include <new>

namespace controls {

template <class Block>
Block* BlockOf(HWND window) {
    return reinterpret_cast<Block*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// The conventions every control's procedure follows, around the control's own handler
// (LRESULT handle(Block&, UINT, WPARAM, LPARAM), which leaves what it does not handle to DefWindowProcW):
//  WM_CREATE        a new data block on GWLP_USERDATA (0), or -1 when there is no memory for it (the
//                   window is not made); messages before it (and after WM_DESTROY) get the default
//  WM_DESTROY       the handler lets go of what the block owns, then the block is freed (0)
//  WM_ERASEBKGND    0: the control paints its whole client area itself
//  WM_GETDLGCODE    dialogCode, when it is not 0
template <class Block, class Handler>
LRESULT ControlProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT dialogCode,
                         Handler handle) {
    if (message == WM_CREATE) {
        Block* block = new (std::nothrow) Block{};
        if (block == nullptr)
            return -1;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(block));
        return 0;
    }
    Block* block = BlockOf<Block>(window);
    if (block == nullptr)
        return DefWindowProcW(window, message, wParam, lParam);
    switch (message) {
    case WM_DESTROY:
        handle(*block, message, wParam, lParam);
        delete block;
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        return 0;
    case WM_ERASEBKGND:
        return 0;
    case WM_GETDLGCODE:
        if (dialogCode != 0)
            return dialogCode;
        break;
    default:
        break;
    }
    return handle(*block, message, wParam, lParam);
}

// WM_PAINT: draw(HDC) between BeginPaint and EndPaint (EndPaint also when there is no DC).
template <class Draw>
void PaintWith(HWND window, Draw draw) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    if (dc != nullptr)
        draw(dc);
    EndPaint(window, &ps);
}

// Draws straight into the window's DC, now: draw(HDC), when the window has a DC.
template <class Draw>
void DrawNow(HWND window, Draw draw) {
    HDC dc = GetDC(window);
    if (dc == nullptr)
        return;
    draw(dc);
    ReleaseDC(window, dc);
}

// WM_CTRL_SETMETER's two levels in percent (the signed low and high words of lParam) into left and
// right; false, storing nothing, when they are the levels already stored.
bool TakeLevels(LPARAM lParam, LONG& left, LONG& right);
// Draws the two level bars of bar (left and right in percent) at leftX and rightX, centred on the height
// of a client clientHeight high: each bar's top rows black, the rest lit from bar.
void DrawLevelBars(HDC dc, HBITMAP bar, int clientHeight, int leftX, int rightX, LONG left, LONG right);

// A hidden child window of the class at (x, y) of parent, width x height, with id as its identifier.
HWND CreateControlWindow(LPCWSTR className, HINSTANCE instance, HWND parent, int id, int x, int y, int width,
                         int height);
// Posts WM_COMMAND (the control's identifier, code) to the control's parent.
void PostCommand(HWND control, WORD code);
// Posts a scroll message (WM_VSCROLL, WM_HSCROLL) to the control's parent: code in the low word of
// wParam, position in the high word.
void PostScroll(HWND control, UINT message, WORD code, WORD position = 0);
// Posts WM_LBUTTONDBLCLK (wParam 0) to the control's parent.
void PostDoubleClick(HWND control);
// A value below low becomes low, else one above high becomes high.
inline LONG LimitTo(std::int64_t value, LONG low, LONG high) {
    return value < low ? low : value > high ? high : static_cast<LONG>(value);
}
// The wheel delta's sign of a WM_MOUSEWHEEL wParam: 1 above 0, else -1.
int WheelSign(WPARAM wParam);
// Invalidates the whole client area.
void Repaint(HWND window, bool erase);

// A control's text: at most 63 UTF-16 units and the terminator. CopyText takes text (null: empty) and
// cuts it at 63 units.
inline constexpr std::size_t kTextUnits = 64;
void CopyText(WCHAR (&into)[kTextUnits], LPCWSTR text);
// Draws text in the library font and color, centred on x with its top at y, over what dc holds.
void LabelText(HDC dc, int x, int y, COLORREF color, const WCHAR* text);

// Width and height of a bitmap; 0 x 0 for none.
SIZE BitmapSize(HBITMAP bitmap);

// A control's background: the named bitmap (the cache's) or, with no name, a snapshot of the host
// background at the control's rectangle (the control's own).
struct Background {
    HBITMAP bitmap = nullptr;
    bool owned = false;
};
Background TakeBackground(HINSTANCE instance, HWND parent, LPCWSTR name, int x, int y, int width, int height);
void ReleaseBackground(Background& background);
// The size a control over background takes: the bitmap's, or width x height when there is none.
SIZE BackgroundSize(const Background& background, int width, int height);

// A memory DC with a bitmap selected, to draw from or into; the bitmap is let go again at the end.
class BitmapDc {
public:
    BitmapDc(HDC compatible, HBITMAP bitmap);
    ~BitmapDc();
    BitmapDc(const BitmapDc&) = delete;
    BitmapDc& operator=(const BitmapDc&) = delete;
    HDC dc() const { return dc_; }

private:
    HDC dc_;
    HGDIOBJ old_;
};

// Copies width x height of bitmap from (sourceX, sourceY) to (x, y) of dest.
void CopyBitmap(HDC dest, int x, int y, int width, int height, HBITMAP bitmap, int sourceX = 0,
                int sourceY = 0);

// A scratch picture of the client size to compose a control's layers in; Present copies it to the
// window's DC in one copy.
class Composition {
public:
    Composition(HWND window, HDC windowDc);
    ~Composition();
    Composition(const Composition&) = delete;
    Composition& operator=(const Composition&) = delete;
    HDC dc() const { return dc_; }
    int width() const { return width_; }
    int height() const { return height_; }
    void Present(HDC windowDc) const;

private:
    int width_, height_;
    HDC dc_;
    HBITMAP bitmap_;
    HGDIOBJ old_;
};

} // namespace controls

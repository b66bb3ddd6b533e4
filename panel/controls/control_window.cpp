/*
 * Gives the control windows their common building blocks: creating the child window, posting input
 * to the parent, and double-buffered GDI drawing. A typical paint builds a Composition on the
 * window's DC, layers pictures into it with CopyBitmap and LabelText, and ends with Present.
 * BitmapDc and Composition tie GDI objects to scope, so their destructors undo the selections in
 * the order GDI needs. Background records whether its bitmap belongs to the control or to the
 * shared cache, and ReleaseBackground deletes by that flag.
 */
#include "panel/controls/control_window.h"

#include "panel/controls/bitmap_cache.h"
#include "panel/controls/drawing.h"
#include "panel/controls/library_state.h"

#include <cstdint>
#include <string_view>
#include <utility>

namespace controls {

HWND CreateControlWindow(LPCWSTR className, HINSTANCE instance, HWND parent, int id, int x, int y, int width,
                         int height) {
    return CreateWindowExW(0, className, u"", WS_CHILD, x, y, width, height, parent,
                           reinterpret_cast<HMENU>(static_cast<std::intptr_t>(id)), instance, nullptr);
}

void PostCommand(HWND control, WORD code) {
    PostMessageW(GetParent(control), WM_COMMAND, MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(control)), code),
                 reinterpret_cast<LPARAM>(control));
}

void PostScroll(HWND control, UINT message, WORD code, WORD position) {
    PostMessageW(GetParent(control), message, MAKEWPARAM(code, position), reinterpret_cast<LPARAM>(control));
}

void PostDoubleClick(HWND control) {
    PostMessageW(GetParent(control), WM_LBUTTONDBLCLK, 0, reinterpret_cast<LPARAM>(control));
}

int WheelSign(WPARAM wParam) {
    // HIWORD yields an unsigned word, so the cast brings back the sign: a delta of -120 arrives as
    // 65416 and would otherwise count as positive.
    return static_cast<std::int16_t>(HIWORD(wParam)) > 0 ? 1 : -1;
}

// The result lets a caller skip drawing when a meter message repeats the stored levels.
bool TakeLevels(LPARAM lParam, LONG& left, LONG& right) {
    const LONG newLeft = GET_X_LPARAM(lParam), newRight = GET_Y_LPARAM(lParam);
    if (newLeft == left && newRight == right)
        return false;
    left = newLeft;
    right = newRight;
    return true;
}

void DrawLevelBars(HDC dc, HBITMAP bar, int clientHeight, int leftX, int rightX, LONG left, LONG right) {
    const SIZE m = BitmapSize(bar);
    const int top = (clientHeight - m.cy) / 2;
    for (const auto& [x, level] : {std::pair<int, LONG>{leftX, left}, {rightX, right}}) {
        // The lit part grows from the bottom. With a bar 50 rows high and level 30, 15 rows are
        // lit and dark is 35: rows 0 to 34 go black and the copy starts at source row 35, so the
        // picture keeps its place within the bar. Levels must stay within 0 to 100 for both
        // heights to be non-negative.
        const int dark = m.cy - m.cy * level / 100;
        PatBlt(dc, x, top, m.cx, dark, BLACKNESS);
        CopyBitmap(dc, x, top + dark, m.cx, m.cy - dark, bar, 0, dark);
    }
}

void Repaint(HWND window, bool erase) {
    InvalidateRect(window, nullptr, erase ? TRUE : FALSE);
}

void CopyText(WCHAR (&into)[kTextUnits], LPCWSTR text) {
    const std::u16string_view from = text != nullptr ? std::u16string_view(text) : std::u16string_view();
    // copy does not write a terminator, so one unit is held back for the zero stored below.
    const std::size_t units = from.copy(into, kTextUnits - 1);
    into[units] = 0;
}

// Restores the previous font, but leaves the transparent mode, text colour and centre alignment
// set on dc for whatever is drawn next.
void LabelText(HDC dc, int x, int y, COLORREF color, const WCHAR* text) {
    HGDIOBJ oldFont = SelectObject(dc, ThisProcessLibrary().labelFont);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, color);
    SetTextAlign(dc, TA_CENTER);
    TextOutW(dc, x, y, text, lstrlenW(text));
    if (oldFont != nullptr)
        SelectObject(dc, oldFont);
}

SIZE BitmapSize(HBITMAP bitmap) {
    BITMAP info{};
    if (bitmap == nullptr || GetObjectW(bitmap, sizeof info, &info) == 0)
        return {0, 0};
    return {info.bmWidth, info.bmHeight};
}

Background TakeBackground(HINSTANCE instance, HWND parent, LPCWSTR name, int x, int y, int width,
                          int height) {
    // A cached bitmap is shared, so it is marked as not owned; a snapshot is made for this control
    // alone and must be deleted by ReleaseBackground.
    if (name != nullptr)
        return {loadBitmapCached(instance, name), false};
    HBITMAP snapshot = snapshotBackground(parent, x, y, width, height);
    return {snapshot, snapshot != nullptr};
}

void ReleaseBackground(Background& background) {
    if (background.owned)
        DeleteObject(background.bitmap);
    // Clearing the record makes a second release do nothing.
    background = {};
}

SIZE BackgroundSize(const Background& background, int width, int height) {
    return background.bitmap != nullptr ? BitmapSize(background.bitmap) : SIZE{width, height};
}

BitmapDc::BitmapDc(HDC compatible, HBITMAP bitmap) : dc_(CreateCompatibleDC(compatible)) {
    old_ = bitmap != nullptr ? SelectObject(dc_, bitmap) : nullptr;
}

// The old bitmap goes back first because GDI lets a bitmap be selected into only one DC at a time;
// the caller can then select or delete its bitmap freely.
BitmapDc::~BitmapDc() {
    if (old_ != nullptr)
        SelectObject(dc_, old_);
    DeleteDC(dc_);
}

void CopyBitmap(HDC dest, int x, int y, int width, int height, HBITMAP bitmap, int sourceX, int sourceY) {
    if (bitmap == nullptr)
        return;
    const BitmapDc source(dest, bitmap);
    BitBlt(dest, x, y, width, height, source.dc(), sourceX, sourceY, SRCCOPY);
}

Composition::Composition(HWND window, HDC windowDc) {
    RECT client{};
    GetClientRect(window, &client);
    width_ = client.right - client.left;
    height_ = client.bottom - client.top;
    dc_ = CreateCompatibleDC(windowDc);
    // Made compatible with the window's DC, not with dc_: a new memory DC holds a monochrome
    // bitmap, and a picture compatible with that would have no colour.
    bitmap_ = CreateCompatibleBitmap(windowDc, width_, height_);
    old_ = bitmap_ != nullptr ? SelectObject(dc_, bitmap_) : nullptr;
}

Composition::~Composition() {
    // DeleteObject fails on a bitmap that is still selected, so it is deselected before being
    // deleted.
    if (old_ != nullptr)
        SelectObject(dc_, old_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
}

void Composition::Present(HDC windowDc) const {
    if (bitmap_ != nullptr)
        BitBlt(windowDc, 0, 0, width_, height_, dc_, 0, 0, SRCCOPY);
}

} // namespace controls

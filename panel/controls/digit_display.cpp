/*
 * Shows a number in a child window, formatting it at paint time from the value in the window's
 * data block. createDigitEx makes the window, fills the block and hands over a font through
 * WM_SETFONT before showing it, so the first paint finds complete state. Afterwards digitExProc
 * receives the messages: SBM_SETPOS brings the number into range and invalidates the window, and
 * the following WM_PAINT draws fill and text off screen and copies them over at once. The block
 * owns the font from WM_SETFONT until it is replaced or the window is destroyed.
 */
#include "panel/controls/digit_display.h"

#include "panel/controls/control_window.h"

#include <cstdint>

namespace controls {
namespace {

// ControlProcedure value-initialises the block at WM_CREATE, so font is null until the first
// WM_SETFONT and the null checks below can rely on that.
struct DigitExData {
    HFONT font; // owned
    COLORREF textColor, backColor;
    LONG value;
    LONG maxValue;
    LONG wrapValue; // replaces a value above maxValue
};

constexpr BYTE kSwissVariable = 0x10; // pitch and family of the display's font

void Paint(HWND window, const DigitExData& d) {
    WCHAR text[16];
    // The width is a minimum, so 5 becomes "05" while 123 keeps its three digits. Even the longest
    // 32-bit value, a sign and ten digits, fits in the 16 units with its terminator.
    wnsprintfW(text, 16, u"%02d", static_cast<int>(d.value));
    PaintWith(window, [&](HDC dc) {
        const Composition picture(window, dc);
        RECT client{0, 0, picture.width(), picture.height()};
        HBRUSH fill = CreateSolidBrush(d.backColor);
        FillRect(picture.dc(), &client, fill);
        DeleteObject(fill);
        HGDIOBJ oldFont = d.font != nullptr ? SelectObject(picture.dc(), d.font) : nullptr;
        // Without this the text would be drawn on boxes of the DC's own background colour instead
        // of on the fill.
        SetBkMode(picture.dc(), TRANSPARENT);
        SetTextColor(picture.dc(), d.textColor);
        DrawTextW(picture.dc(), text, lstrlenW(text), &client, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
        // The font must leave the picture's DC before a later WM_SETFONT or WM_DESTROY deletes it.
        if (oldFont != nullptr)
            SelectObject(picture.dc(), oldFont);
        picture.Present(dc);
    });
}

} // namespace
} // namespace controls

HWND createDigitEx(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height,
                   COLORREF textColor, COLORREF backColor, LONG maxValue, LONG wrapValue) {
    using namespace controls;
    HWND window = CreateControlWindow(u"Kel_DigitExClass", instance, parent, id, x, y, width, height);
    if (window == nullptr)
        return nullptr;
    // WM_CREATE has already run inside the creation call, so a window that exists has its block.
    // These fields are set directly, before the window is shown and can be painted.
    DigitExData& d = *BlockOf<DigitExData>(window);
    d.textColor = textColor;
    d.backColor = backColor;
    d.value = 0;
    d.maxValue = maxValue;
    d.wrapValue = wrapValue;
    HFONT font = CreateFontW(height, 0, 0, 0, FW_BOLD, 0, 0, 0, ANSI_CHARSET, 0, 0, ANTIALIASED_QUALITY,
                             kSwissVariable, u"Arial");
    // Sent rather than stored directly, so that the handler's ownership rule applies from the
    // first font on. A null font is accepted too; painting then uses the DC's default font.
    SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);
    ShowWindow(window, SW_SHOWNORMAL);
    return window;
}

LRESULT CALLBACK digitExProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    using namespace controls;
    // The display answers that it erased its background (it paints all of it).
    if (message == WM_ERASEBKGND && BlockOf<DigitExData>(window) != nullptr)
        return 1;
    return ControlProcedure<DigitExData>(window, message, wParam, lParam, DLGC_WANTALLKEYS,
                                         [window](DigitExData& d, UINT m, WPARAM w, LPARAM l) {
                                             switch (m) {
                                             // Only the font is released here; ControlProcedure
                                             // frees the block itself once this handler returns.
                                             case WM_DESTROY:
                                                 if (d.font != nullptr)
                                                     DeleteObject(d.font);
                                                 return LRESULT{0};
                                             case WM_PAINT:
                                                 Paint(window, d);
                                                 return LRESULT{0};
                                             case WM_SETFONT: {
                                                 HFONT font = reinterpret_cast<HFONT>(w);
                                                 // Setting the font already held must not delete it,
                                                 // since the same handle is stored again below. The
                                                 // handler does not repaint, so a new font shows at
                                                 // the next paint.
                                                 if (d.font != nullptr && d.font != font)
                                                     DeleteObject(d.font);
                                                 d.font = font;
                                                 return LRESULT{0};
                                             }
                                             case SBM_SETPOS: {
                                                 // Takes the low 32 bits of wParam as signed, so -1
                                                 // is recognised whether the caller widened it with
                                                 // sign or with zeros.
                                                 LONG value =
                                                     static_cast<std::int32_t>(static_cast<std::uint64_t>(w));
                                                 // The order matters. With a maximum of 99 and a wrap
                                                 // value of 0, -1 becomes 99 and passes the second
                                                 // test unchanged, while 100 becomes 0. The wrap
                                                 // value itself is not checked against the maximum.
                                                 if (value < 0)
                                                     value = d.maxValue;
                                                 if (value > d.maxValue)
                                                     value = d.wrapValue;
                                                 d.value = value;
                                                 Repaint(window, true);
                                                 return LRESULT{0};
                                             }
                                             case SBM_GETPOS:
                                                 return LRESULT{d.value};
                                             case WM_MOUSEMOVE:
                                                 // The pointer passing over the display gives it the
                                                 // keyboard focus, but only while its parent is the
                                                 // foreground window, so hovering does not pull the
                                                 // focus away from another window.
                                                 if (GetForegroundWindow() == GetParent(window))
                                                     SetFocus(window);
                                                 return LRESULT{0};
                                             default:
                                                 return DefWindowProcW(window, m, w, l);
                                             }
                                         });
}

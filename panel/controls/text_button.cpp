/*
 * A two-state button that draws its own text on a filled rectangle. The creator stores both colour
 * pairs and two copies of the text in the window's data block, then shows the window; Paint picks
 * one set by the state. Clicks and check messages go to CheckButtonMessage together with the state
 * and the press flag.
 */
#include "panel/controls/text_button.h"

#include "panel/controls/check_button.h"
#include "panel/controls/control_window.h"

namespace controls {
namespace {

struct TextBtnData {
    COLORREF checkedTextColor, checkedFillColor;
    COLORREF uncheckedTextColor, uncheckedFillColor;
    LONG state; // 1 checked, 0 unchecked
    WCHAR uncheckedText[kTextUnits];
    WCHAR checkedText[kTextUnits];
    bool pressed; // the button took the press a release would complete
};

void Paint(HWND window, const TextBtnData& d) {
    PaintWith(window, [&](HDC dc) {
        const bool checked = d.state == 1;
        RECT client{};
        GetClientRect(window, &client);
        // The brush is made for this one paint and must be deleted again, or each repaint would
        // leave a GDI object behind.
        HBRUSH fill = CreateSolidBrush(checked ? d.checkedFillColor : d.uncheckedFillColor);
        FillRect(dc, &client, fill);
        DeleteObject(fill);
        // The text's x is the middle of the client and its y a quarter of the height less 10: a
        // button 30 high gives 5.
        LabelText(dc, (client.right - client.left) / 2, (client.bottom - client.top - 10) / 4,
                  checked ? d.checkedTextColor : d.uncheckedTextColor,
                  checked ? d.checkedText : d.uncheckedText);
    });
}

} // namespace

} // namespace controls

HWND createTextBtn(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height,
                   COLORREF checkedTextColor, COLORREF checkedFillColor, COLORREF uncheckedTextColor,
                   COLORREF uncheckedFillColor, LPCWSTR text) {
    using namespace controls;
    HWND window = CreateControlWindow(u"Kel_TextBtnClass", instance, parent, id, x, y, width, height);
    if (window == nullptr)
        return nullptr;
    TextBtnData& d = *BlockOf<TextBtnData>(window);
    d.checkedTextColor = checkedTextColor;
    d.checkedFillColor = checkedFillColor;
    d.uncheckedTextColor = uncheckedTextColor;
    d.uncheckedFillColor = uncheckedFillColor;
    d.state = 0;
    // The text is copied into the block, so the caller's string need not outlive this call.
    CopyText(d.uncheckedText, text);
    CopyText(d.checkedText, text);
    ShowWindow(window, SW_SHOWNORMAL);
    return window;
}

LRESULT CALLBACK textBtnProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    using namespace controls;
    return ControlProcedure<TextBtnData>(
        window, message, wParam, lParam, 0, [window](TextBtnData& d, UINT m, WPARAM w, LPARAM l) {
            switch (m) {
            case WM_PAINT:
                Paint(window, d);
                return LRESULT{0};
            case WM_SETTEXT:
                // Kept in the block and not passed on to DefWindowProcW, which would set the
                // window's own caption.
                CopyText(d.uncheckedText, reinterpret_cast<LPCWSTR>(l));
                Repaint(window, true);
                return LRESULT{0};
            case BM_GETCHECK:
            case BM_SETCHECK:
            case WM_LBUTTONDOWN:
            case WM_LBUTTONUP:
            case WM_CAPTURECHANGED:
                return CheckButtonMessage(window, d.state, d.pressed, m, w, Click::KeepsState);
            default:
                return DefWindowProcW(window, m, w, l);
            }
        });
}

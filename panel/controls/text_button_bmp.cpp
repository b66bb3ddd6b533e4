/*
 * A two-state button whose text is drawn over a copy of the host background, so that the
 * background seems to show through. The snapshot belongs to the data block: the creator takes it
 * once the window exists, painting copies it in, and WM_DESTROY deletes it. The state picks the
 * text and its colour, and CheckButtonMessage handles the clicks and the check messages.
 */
#include "panel/controls/text_button_bmp.h"

#include "panel/controls/check_button.h"
#include "panel/controls/control_window.h"
#include "panel/controls/drawing.h"

namespace controls {
namespace {

struct TextBtnBmpData {
    HBITMAP background; // the button's own snapshot of the host background under it
    COLORREF checkedTextColor, uncheckedTextColor;
    LONG state; // 1 checked, 0 unchecked
    WCHAR uncheckedText[kTextUnits];
    WCHAR checkedText[kTextUnits];
    bool pressed; // the button took the press a release would complete
};

void Paint(HWND window, const TextBtnBmpData& d) {
    PaintWith(window, [&](HDC dc) {
        const bool checked = d.state == 1;
        RECT client{};
        GetClientRect(window, &client);
        // Copying the snapshot first wipes the text drawn before; without it a new text would be
        // painted over the old one.
        CopyBitmap(dc, 0, 0, client.right, client.bottom, d.background);
        // A client of 120 by 50 gives x 60 and y 10 for the text.
        LabelText(dc, (client.right - client.left) / 2, (client.bottom - client.top - 10) / 4,
                  checked ? d.checkedTextColor : d.uncheckedTextColor,
                  checked ? d.checkedText : d.uncheckedText);
    });
}

} // namespace
} // namespace controls

HWND createTextBtnBmp(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height,
                      COLORREF checkedTextColor, COLORREF uncheckedTextColor, LPCWSTR text) {
    using namespace controls;
    HWND window = CreateControlWindow(u"Kel_TextBtnBmpClass", instance, parent, id, x, y, width, height);
    if (window == nullptr)
        return nullptr;
    TextBtnBmpData& d = *BlockOf<TextBtnBmpData>(window);
    // Taken after the window check, so a failed creation has no snapshot to free, and before
    // ShowWindow, so that the first paint finds it.
    d.background = snapshotBackground(parent, x, y, width, height);
    d.checkedTextColor = checkedTextColor;
    d.uncheckedTextColor = uncheckedTextColor;
    d.state = 0;
    CopyText(d.uncheckedText, text);
    CopyText(d.checkedText, text);
    ShowWindow(window, SW_SHOWNORMAL);
    return window;
}

LRESULT CALLBACK textBtnBmpProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    using namespace controls;
    return ControlProcedure<TextBtnBmpData>(
        window, message, wParam, lParam, 0, [window](TextBtnBmpData& d, UINT m, WPARAM w, LPARAM l) {
            switch (m) {
            case WM_DESTROY:
                // The snapshot is this button's own and not the cache's, so it is deleted here;
                // null means there is none to delete.
                if (d.background != nullptr)
                    DeleteObject(d.background);
                return LRESULT{0};
            case WM_PAINT:
                Paint(window, d);
                return LRESULT{0};
            case WM_SETTEXT:
                // Stored even while the checked text is showing, and then seen once the state goes
                // back to 0.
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

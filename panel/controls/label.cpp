/*
 * Shows a short text over a plain fill, both taken from a data block tied to the window.
 * createSmallText makes the window, fills the block and then shows it; from there smallTextProc
 * handles the messages, and painting reads the block without changing it. A new text arrives by
 * WM_SETTEXT, is copied into the block and appears with the repaint that follows.
 */
#include "panel/controls/label.h"

#include "panel/controls/control_window.h"

namespace controls {
namespace {

struct SmallTextData {
    COLORREF textColor, backColor;
    WCHAR text[kTextUnits];
};

void Paint(HWND window, const SmallTextData& d) {
    PaintWith(window, [&](HDC dc) {
        RECT client{};
        GetClientRect(window, &client);
        HBRUSH fill = CreateSolidBrush(d.backColor);
        FillRect(dc, &client, fill);
        DeleteObject(fill);
        // The x passed is the middle of the client width, 60 for a width of 120; y 0 is the top
        // edge.
        LabelText(dc, (client.right - client.left) / 2, 0, d.textColor, d.text);
    });
}

} // namespace
} // namespace controls

HWND createSmallText(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height,
                     COLORREF textColor, COLORREF backColor, LPCWSTR text) {
    using namespace controls;
    HWND window = CreateControlWindow(u"Kel_SmallTextClass", instance, parent, id, x, y, width, height);
    if (window == nullptr)
        return nullptr;
    // Both colours and the text must be in the block before ShowWindow, since painting reads all
    // three from it.
    SmallTextData& d = *BlockOf<SmallTextData>(window);
    d.textColor = textColor;
    d.backColor = backColor;
    CopyText(d.text, text);
    ShowWindow(window, SW_SHOWNORMAL);
    return window;
}

LRESULT CALLBACK smallTextProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    using namespace controls;
    return ControlProcedure<SmallTextData>(window, message, wParam, lParam, 0,
                                           [window](SmallTextData& d, UINT m, WPARAM w, LPARAM l) {
                                               switch (m) {
                                               case WM_PAINT:
                                                   Paint(window, d);
                                                   return LRESULT{0};
                                               // The text goes to the block and not on to
                                               // DefWindowProcW, because Paint draws from the
                                               // block.
                                               case WM_SETTEXT:
                                                   CopyText(d.text, reinterpret_cast<LPCWSTR>(l));
                                                   Repaint(window, true);
                                                   return LRESULT{0};
                                               default:
                                                   return DefWindowProcW(window, m, w, l);
                                               }
                                           });
}

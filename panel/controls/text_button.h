// The text button (class Kel_TextBtnClass): a text centred on a fill colour, in the library font, with
// a colour pair for each of its two states. WM_SETTEXT changes the unchecked state's text (the checked
// text stays the creator's); BM_SETCHECK 1 or 0 sets the state (other values leave it) and repaints;
// BM_GETCHECK answers it. A click posts WM_COMMAND (identifier low, code 1 high, the button in lParam)
// and leaves the state alone; a release counts as a click only after a press on the button
// itself. Texts keep at most 63 units; longer ones are cut there.
#pragma once

#include "platform/win32/windows.h"

// Creates a shown button of width x height at (x, y) of parent, unchecked, with text for both states.
HWND createTextBtn(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height,
                   COLORREF checkedTextColor, COLORREF checkedFillColor, COLORREF uncheckedTextColor,
                   COLORREF uncheckedFillColor, LPCWSTR text);

LRESULT CALLBACK textBtnProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

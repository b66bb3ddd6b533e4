// The bitmap text button (class Kel_TextBtnBmpClass): the text button drawn over a snapshot of the host
// background instead of a fill colour, with a text colour for each of its two states. WM_SETTEXT
// changes the unchecked state's text (the checked text stays the creator's); BM_SETCHECK 1 or 0 sets
// the state (other values leave it) and repaints; BM_GETCHECK answers it. A click posts WM_COMMAND
// (identifier low, code 1 high, the button in lParam) when the button comes up and leaves the state
// alone; a release counts as a click only after a press on the button itself. Texts keep at most 63
// units; longer ones are cut there.
#pragma once

#include "platform/win32/windows.h"

// Creates a shown button of width x height at (x, y) of parent, unchecked, with text for both states.
HWND createTextBtnBmp(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height,
                      COLORREF checkedTextColor, COLORREF uncheckedTextColor, LPCWSTR text);

LRESULT CALLBACK textBtnBmpProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

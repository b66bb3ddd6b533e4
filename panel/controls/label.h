// The label (class Kel_SmallTextClass): a text centred at the top of a fill colour, in the library
// font. WM_SETTEXT replaces the text and repaints. Texts keep at most 63 units; longer ones are cut
// there.
#pragma once

#include "platform/win32/windows.h"

// Creates a shown label of width x height at (x, y) of parent.
HWND createSmallText(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height,
                     COLORREF textColor, COLORREF backColor, LPCWSTR text);

LRESULT CALLBACK smallTextProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

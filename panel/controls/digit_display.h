// The two-digit number display (class Kel_DigitExClass): a number, zero-padded to at least two digits,
// centred both ways in its own bold font on a fill colour. SBM_SETPOS sets the number (a negative one
// becomes the maximum, then one above the maximum becomes the wrap value) and repaints; SBM_GETPOS
// answers it. WM_SETFONT hands the display a font it then owns (the one it held before is deleted).
#pragma once

#include "platform/win32/windows.h"

// Creates a shown display of width x height at (x, y) of parent showing 0, with a font as high as the
// display.
HWND createDigitEx(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height,
                   COLORREF textColor, COLORREF backColor, LONG maxValue, LONG wrapValue);

LRESULT CALLBACK digitExProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

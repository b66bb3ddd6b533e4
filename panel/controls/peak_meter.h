// The two-bar level meter (class Kel_PeakClass): one bar per channel over a background picture, both
// drawn from one picture of a fully lit bar. WM_CTRL_SETMETER sets the left and right level in percent
// (the signed low and high words of lParam; callers keep them within 0 .. 100) and draws the bars at
// once; the levels it already shows draw nothing. Both bars are full from the creation until the first
// level. The meter posts nothing.
#pragma once

#include "platform/win32/windows.h"

// Creates a shown meter at (x, y) of parent, of its background's size. background names the picture,
// or is null for a snapshot of the host background at (x, y) of width x height; meter names the lit
// bar (null: only the background shows).
HWND createPeak(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height,
                LPCWSTR background, LPCWSTR meter);

LRESULT CALLBACK peakProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

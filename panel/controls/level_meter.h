// The one-bar level meter (class Kel_PeakMonoClass): a background bitmap (the unlit bar) with the lit
// bar's lower rows over it. WM_CTRL_SETMETER sets how many pixel rows, counted from the bottom, are lit
// (lParam, signed 32-bit; callers keep it within 0 .. the lit bitmap's height) and draws the change at
// once; the same level again draws nothing. 96 rows are lit from the creation until the first level.
#pragma once

#include "platform/win32/windows.h"

// Creates a shown meter at (x, y) of parent. background names the unlit bar, or is null for a snapshot
// of the host background at (x, y) of width x height; the window takes the background's size. meter
// names the lit bar (null: only the background shows). Null when the window cannot be made.
HWND createPeakMono(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height,
                    LPCWSTR background, LPCWSTR meter);

LRESULT CALLBACK peakMonoProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The value ring (class Kel_RoundVSClass): a cross-shaped marker on a 270-degree arc (from the lower
// left, clockwise, to the lower right) that follows the pointer's angle around the control's centre.
// The mouse turns it only while it is checked (BM_SETCHECK 1), which also shows the active picture; the
// arrow keys and the wheel turn it always. Changes are posted to the parent as WM_VSCROLL with the ring
// in lParam and the position in the high word of wParam, whose low word is 5 while the pointer moves the
// value and 4 for the final value (after a key, a wheel turn or the end of a drag); the ring redraws
// itself after each change. SBM_SETPOS stores any value. A double click is posted to the parent as
// WM_LBUTTONDBLCLK.
#pragma once

#include "platform/win32/windows.h"

// Creates a shown ring at (x, y) of parent at minimum, not checked, of its background's size.
// background names the picture, or is null for a snapshot of the host background at (x, y) of width x
// height; active names the picture shown while checked (null: none). maximum - minimum + 1 is not 0.
HWND createRoundVS(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height, LONG minimum,
                   LONG maximum, LPCWSTR active, LPCWSTR background);

LRESULT CALLBACK roundVSProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

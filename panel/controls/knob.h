// The rotary knob (class Kel_KnobClass): an indicator image that travels on a circle over a background
// picture, turned by dragging the pointer up (clockwise) and down, by the arrow keys and by the wheel,
// between -2.3 and 2.3 radians (0 points straight up). Its position runs from 0 to range over that turn.
// User changes are posted to the parent as WM_HSCROLL with the knob in lParam and the position in the
// high word of wParam, whose low word is 5 (SB_THUMBTRACK) during a drag and 4 (SB_THUMBPOSITION) after
// a key or wheel turn; they are not drawn: the parent answers with SBM_SETPOS, which stores any position
// and repaints. A drag acts only after a press on the knob itself. The lit indicator shows while the
// knob has the focus. A double click is posted to the parent as WM_LBUTTONDBLCLK.
#pragma once

#include "platform/win32/windows.h"

// Creates a shown knob at (x, y) of parent, of its background's size, at -2.3 radians and position 0.
// range is not 0; radius is in pixels from the centre to the indicator's centre.
HWND createKnob(HINSTANCE instance, HWND parent, int id, int x, int y, LONG range, LONG radius,
                LPCWSTR background, LPCWSTR litIndicator, LPCWSTR indicator);

LRESULT CALLBACK knobProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Drawing into windows. Every window keeps its own retained 32-bit framebuffer of its client size: what
// a program draws stays there until it draws over it (nothing is lost when another window covers it),
// and the screen is composed from these framebuffers, each child over its parent and clipped to the
// parent's client area. A window DC draws in client coordinates on its window's framebuffer only, so a
// child's pixels never reach its parent or its siblings.
//
// A window DC answers every DC call except selecting a bitmap; it is given back with EndPaint (from
// BeginPaint) or ReleaseDC (from GetDC). A framebuffer follows the client size when a DC is next made
// for the window: after growing, the new part starts in the class background colour (white without
// one); after shrinking, what falls outside goes. Sides are limited to 4096 pixels; drawing beyond is
// dropped.
#pragma once

#include "platform/win32/window_types.h"

struct PAINTSTRUCT {
    HDC hdc;      // clipped to rcPaint
    BOOL fErase;  // TRUE: the background was to be erased and WM_ERASEBKGND left it undone
    RECT rcPaint; // the update area taken (client coordinates); empty when there was none
};
using LPPAINTSTRUCT = PAINTSTRUCT*;

// Takes the window's update area (the window is valid afterwards), makes a DC clipped to it and, when
// an erase was asked for, sends WM_ERASEBKGND with that DC. Null (ERROR_INVALID_WINDOW_HANDLE, or
// ERROR_INVALID_PARAMETER without a record) when it cannot.
HDC BeginPaint(HWND window, LPPAINTSTRUCT paint);
// Gives back the DC of BeginPaint. Always TRUE.
BOOL EndPaint(HWND window, const PAINTSTRUCT* paint);

// A DC over the whole client area of the window, for drawing outside WM_PAINT; null (with
// ERROR_INVALID_WINDOW_HANDLE) for no window. A null window (the screen) is not offered.
HDC GetDC(HWND window);
// 1 when dc was the window's from GetDC and is given back, else 0.
int ReleaseDC(HWND window, HDC dc);

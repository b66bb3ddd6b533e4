// What a window has to repaint. Each window keeps an update area (the bounding rectangle of what was
// invalidated, in client coordinates) and whether its background is to be erased first. Invalidations
// add up until the window is validated (BeginPaint, ValidateRect, the default WM_PAINT processing). The
// window's queue hands out WM_PAINT while the area is not empty and the window is shown; a hidden
// window keeps its area until it is shown. Drawing itself (BeginPaint, device contexts) is GDI's.
#pragma once

#include "platform/win32/window_types.h"

// rect null: the whole client area. erase: the background is erased before the next paint. window null
// invalidates every window. FALSE for no window.
BOOL InvalidateRect(HWND window, LPCRECT rect, BOOL erase);
// Takes rect (null: everything) out of the update area; an area rect does not cover whole stays.
BOOL ValidateRect(HWND window, LPCRECT rect);
// The update area's bounds (an empty rectangle when there is nothing); TRUE when it is not empty.
// erase is not acted on here: the background is erased when the window paints.
BOOL GetUpdateRect(HWND window, LPRECT rect, BOOL erase);
// Sends WM_PAINT at once when the window is shown and has something to repaint. FALSE for no window.
BOOL UpdateWindow(HWND window);

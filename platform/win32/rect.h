// Rectangle arithmetic. Right and bottom edges lie outside a rectangle; a rectangle with right <= left
// or bottom <= top is empty. Results that are empty are stored as (0, 0, 0, 0).
#pragma once

#include "platform/win32/window_types.h"

BOOL SetRect(LPRECT rect, int left, int top, int right, int bottom);
BOOL SetRectEmpty(LPRECT rect);
BOOL CopyRect(LPRECT destination, LPCRECT source);
BOOL IsRectEmpty(LPCRECT rect);
BOOL EqualRect(LPCRECT a, LPCRECT b);
BOOL PtInRect(LPCRECT rect, POINT point);
BOOL OffsetRect(LPRECT rect, int dx, int dy);
BOOL InflateRect(LPRECT rect, int dx, int dy);
// TRUE when the intersection is not empty.
BOOL IntersectRect(LPRECT destination, LPCRECT a, LPCRECT b);
// The smallest rectangle holding both (an empty one adds nothing); TRUE when it is not empty.
BOOL UnionRect(LPRECT destination, LPCRECT a, LPCRECT b);

// Lines and curves with the DC's pen. A line from the current position to (x, y) covers its start and
// leaves its end pixel out (a cosmetic pen of width 1); wider and geometric pens stroke the path with
// their width, their end caps at the path's two ends and their joins between segments.
#pragma once

#include "platform/win32/gdi_types.h"

// Draws to (x, y) and makes it the current position.
BOOL LineTo(HDC dc, int x, int y);
// count points, count - 1 segments; the current position is not used or changed.
BOOL Polyline(HDC dc, const POINT* points, int count);
// Cubic Bezier curves: points[0] is the start, then three points (two controls and an end) per curve;
// count is 1 + 3 x curves. The current position is not used or changed.
BOOL PolyBezier(HDC dc, const POINT* points, DWORD count);

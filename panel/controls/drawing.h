// Drawing helpers the controls share.
#pragma once

#include "platform/win32/windows.h"

// Maps c from the range e .. d linearly onto b .. a (c = e gives b, c = d gives a; values outside the
// range map outside): b + (a - b) * (c - e) / (d - e), the differences in 32-bit integers, the product
// and quotient in double precision, the quotient truncated toward zero. Callers keep d != e (b is
// answered then); a quotient beyond the 32-bit range is limited to it.
LONG mapLinear(LONG a, LONG b, LONG c, LONG d, LONG e);

// A new bitmap (the caller's) of width x height, compatible with the host window, holding the library's
// host background from the rectangle whose top-left corner is (x, y); black before the panel set a host
// background. Null when the host names no window or the size is not one.
HBITMAP snapshotBackground(HWND host, int x, int y, int width, int height);
// The same, copied from source instead of the host background.
HBITMAP snapshotBitmap(HWND host, int x, int y, int width, int height, HBITMAP source);

// Draws the top-left width x height pixels of what source holds into dest at (x, y), leaving every
// pixel of source's key colour (its pixel (0, 0)) transparent. Both DCs are expected to have their
// default colours (black text, white background). The source's key-coloured pixels are turned black on
// the way, so callers pass a DC that holds a scratch copy of the image.
void transparentBlt(HDC dest, HDC source, int x, int y, int width, int height);

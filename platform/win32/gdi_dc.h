// Device contexts: memory DCs over bitmaps (CreateCompatibleDC), and the drawing attributes every DC
// keeps (text and background colour, background mode, text alignment, the current position). A new
// DC has black text on a white background, OPAQUE mode, TA_LEFT | TA_TOP, the white brush, the black
// pen, the system font and, for a memory DC, its own 1 x 1 monochrome bitmap selected. Window DCs
// (GetDC, BeginPaint) are made by the window layer and answer the same calls.
#pragma once

#include "platform/win32/gdi_types.h"

// A memory DC compatible with dc (any DC, or null for the screen). Null when out of resources.
HDC CreateCompatibleDC(HDC dc);
// Deletes a memory DC; what it has selected becomes free. FALSE for a DC that is not a memory DC (a
// window DC is given back with ReleaseDC or EndPaint).
BOOL DeleteDC(HDC dc);

// Each answers the previous value, or CLR_INVALID / 0 for a handle that is not a DC.
COLORREF SetTextColor(HDC dc, COLORREF color);
COLORREF GetTextColor(HDC dc);
COLORREF SetBkColor(HDC dc, COLORREF color);
COLORREF GetBkColor(HDC dc);

inline constexpr int TRANSPARENT = 1;
inline constexpr int OPAQUE = 2;
int SetBkMode(HDC dc, int mode);
int GetBkMode(HDC dc);

inline constexpr UINT TA_NOUPDATECP = 0;
inline constexpr UINT TA_UPDATECP = 1;
inline constexpr UINT TA_LEFT = 0;
inline constexpr UINT TA_RIGHT = 2;
inline constexpr UINT TA_CENTER = 6;
inline constexpr UINT TA_TOP = 0;
inline constexpr UINT TA_BOTTOM = 8;
inline constexpr UINT TA_BASELINE = 24;
inline constexpr UINT GDI_ERROR = 0xFFFFFFFF;
// Answers the previous alignment, GDI_ERROR for a handle that is not a DC.
UINT SetTextAlign(HDC dc, UINT align);
UINT GetTextAlign(HDC dc);

// Moves the current position; *previous (may be null) receives the old one.
BOOL MoveToEx(HDC dc, int x, int y, LPPOINT previous);

// The colour of one pixel of what the DC draws on, CLR_INVALID outside it.
COLORREF GetPixel(HDC dc, int x, int y);
// Sets one pixel (a monochrome target takes white for colours of brightness 128 and above, else black);
// answers the colour set, or CLR_INVALID outside the target.
COLORREF SetPixel(HDC dc, int x, int y, COLORREF color);

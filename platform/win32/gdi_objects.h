// GDI objects: bitmaps, solid brushes, pens and fonts (fonts in gdi_text.h), selecting them into DCs
// and deleting them; stock objects and the system colours. Objects belong to the process that made
// them; handles are never reused while the machine runs.
#pragma once

#include "platform/win32/gdi_types.h"

// A colour bitmap of width x height compatible with dc; monochrome when dc is a memory DC that still has
// its own 1 x 1 bitmap selected. Its pixels start black. Null for sizes below 1 or above 16384, or out
// of resources.
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
// A bitmap of 1 plane and bitsPerPixel 1 (monochrome) or 32 (colour); bits, when given, are rows of
// 16-bit aligned monochrome bits (1 = white) or 32-bit 0x00RRGGBB pixels, top row first.
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits);

HBRUSH CreateSolidBrush(COLORREF color);
HBRUSH CreateBrushIndirect(const LOGBRUSH* brush);

inline constexpr int PS_SOLID = 0;
inline constexpr int PS_NULL = 5;
inline constexpr int PS_STYLE_MASK = 0x0000000F;
inline constexpr int PS_ENDCAP_ROUND = 0x00000000;
inline constexpr int PS_ENDCAP_SQUARE = 0x00000100;
inline constexpr int PS_ENDCAP_FLAT = 0x00000200;
inline constexpr int PS_ENDCAP_MASK = 0x00000F00;
inline constexpr int PS_JOIN_ROUND = 0x00000000;
inline constexpr int PS_JOIN_BEVEL = 0x00001000;
inline constexpr int PS_JOIN_MITER = 0x00002000;
inline constexpr int PS_JOIN_MASK = 0x0000F000;
inline constexpr int PS_COSMETIC = 0x00000000;
inline constexpr int PS_GEOMETRIC = 0x00010000;
inline constexpr int PS_TYPE_MASK = 0x000F0000;
// A cosmetic pen of PS_SOLID or PS_NULL; widths above 1 draw with round ends and joins.
HPEN CreatePen(int style, int width, COLORREF color);
// A pen of style PS_GEOMETRIC (any width, its end caps and joins) or PS_COSMETIC (width 1), PS_SOLID or
// PS_NULL, coloured by a BS_SOLID brush. Custom dash tables are not supported: styleCount must be 0.
HPEN ExtCreatePen(DWORD style, DWORD width, const LOGBRUSH* brush, DWORD styleCount, const DWORD* styles);

// Selects a bitmap, brush, pen or font into dc and answers the one it replaces; null when either handle
// is not one, or when the bitmap is selected into another DC or does not fit the DC (a monochrome
// bitmap fits any memory DC, a colour one too).
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// Deletes a bitmap, brush, pen or font. FALSE while it is selected into a DC, or for a handle that is not
// one; stock objects are not deleted (TRUE).
BOOL DeleteObject(HGDIOBJ object);

// Fills *out with the object's record: BITMAP for a bitmap, LOGBRUSH for a brush, LOGFONTW for a font.
// Answers the bytes written (0 on failure); out null answers the size the record needs.
int GetObjectW(HGDIOBJ object, int size, LPVOID out);

inline constexpr int WHITE_BRUSH = 0;
inline constexpr int LTGRAY_BRUSH = 1;
inline constexpr int GRAY_BRUSH = 2;
inline constexpr int DKGRAY_BRUSH = 3;
inline constexpr int BLACK_BRUSH = 4;
inline constexpr int NULL_BRUSH = 5;
inline constexpr int WHITE_PEN = 6;
inline constexpr int BLACK_PEN = 7;
inline constexpr int NULL_PEN = 8;
inline constexpr int SYSTEM_FONT = 13;
inline constexpr int DEFAULT_GUI_FONT = 17;
HGDIOBJ GetStockObject(int which);

// System colours (the layer's fixed scheme) and their brushes. A brush argument of a drawing call may
// also be a colour index + 1 (e.g. COLOR_WINDOW + 1), as window classes give their background.
inline constexpr int COLOR_SCROLLBAR = 0;
inline constexpr int COLOR_BACKGROUND = 1;
inline constexpr int COLOR_MENU = 4;
inline constexpr int COLOR_WINDOW = 5;
inline constexpr int COLOR_WINDOWFRAME = 6;
inline constexpr int COLOR_MENUTEXT = 7;
inline constexpr int COLOR_WINDOWTEXT = 8;
inline constexpr int COLOR_BTNFACE = 15;
inline constexpr int COLOR_GRAYTEXT = 17;
inline constexpr int COLOR_BTNTEXT = 18;
DWORD GetSysColor(int index);
// A stock brush of that colour (not deleted); null for an unknown index.
HBRUSH GetSysColorBrush(int index);

// Types of the drawing half of the Win32 layer: geometry records, colours, the GDI handle types and the
// records programs fill or read (BITMAP, LOGBRUSH, LOGFONTW). Colours are COLORREF values 0x00BBGGRR.
#pragma once

#include "platform/win32/win_types.h"

#include <cstdint>

using LONG_PTR = std::intptr_t;
using COLORREF = DWORD;
using LPINT = INT*;

// Rectangles are half-open: left and top inside, right and bottom outside.
struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
using LPRECT = RECT*;
using LPCRECT = const RECT*;

struct POINT {
    LONG x;
    LONG y;
};
using LPPOINT = POINT*;

struct SIZE {
    LONG cx;
    LONG cy;
};
using LPSIZE = SIZE*;

inline constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
    return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}
inline constexpr BYTE GetRValue(COLORREF c) {
    return static_cast<BYTE>(c & 0xFF);
}
inline constexpr BYTE GetGValue(COLORREF c) {
    return static_cast<BYTE>((c >> 8) & 0xFF);
}
inline constexpr BYTE GetBValue(COLORREF c) {
    return static_cast<BYTE>((c >> 16) & 0xFF);
}
inline constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;

// Handles of GDI objects: device contexts, and the objects a DC selects (bitmaps, brushes, pens, fonts),
// each a type of its own that converts to HGDIOBJ, the handle of any of them. Icons and cursors are one
// kind of object.
using HGDIOBJ = void*;
struct HDC_TAG;
using HDC = HDC_TAG*;
struct HBITMAP_TAG;
using HBITMAP = HBITMAP_TAG*;
struct HBRUSH_TAG;
using HBRUSH = HBRUSH_TAG*;
struct HPEN_TAG;
using HPEN = HPEN_TAG*;
struct HFONT_TAG;
using HFONT = HFONT_TAG*;
struct HICON_TAG;
using HICON = HICON_TAG*;
using HCURSOR = HICON;

// What GetObjectW answers for a bitmap. bmBits is null: the pixels are reached only through DCs.
struct BITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
};

inline constexpr UINT BS_SOLID = 0;
inline constexpr UINT BS_NULL = 1;
struct LOGBRUSH {
    UINT lbStyle;
    COLORREF lbColor;
    ULONG_PTR lbHatch;
};

inline constexpr int LF_FACESIZE = 32;
struct LOGFONTW {
    LONG lfHeight; // > 0: cell height in pixels; < 0: character (em) height; 0: the default size
    LONG lfWidth;  // average character width, 0 for the face's own proportions
    LONG lfEscapement;
    LONG lfOrientation;
    LONG lfWeight; // 0 or 400 normal, 700 bold
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    WCHAR lfFaceName[LF_FACESIZE];
};

// Block transfers between DCs and fills: BitBlt with ternary raster operations, StretchBlt, PatBlt,
// TransparentBlt, FillRect. Transfers are clipped to the source's and the destination's bounds (and the
// destination DC's clip); pixels whose source lies outside the source are left alone. Negative or empty
// extents draw nothing, except that StretchBlt mirrors on a negative extent.
//
// Colour conversion: a colour source drawn on a monochrome target gives white where the pixel equals
// the source DC's background colour and black elsewhere; a monochrome source drawn on a colour target
// gives the target DC's text colour for black and its background colour for white.
#pragma once

#include "platform/win32/gdi_types.h"

inline constexpr DWORD SRCCOPY = 0x00CC0020;
inline constexpr DWORD SRCPAINT = 0x00EE0086;
inline constexpr DWORD SRCAND = 0x008800C6;
inline constexpr DWORD SRCINVERT = 0x00660046;
inline constexpr DWORD SRCERASE = 0x00440328;
inline constexpr DWORD NOTSRCCOPY = 0x00330008;
inline constexpr DWORD NOTSRCERASE = 0x001100A6;
inline constexpr DWORD MERGEPAINT = 0x00BB0226;
inline constexpr DWORD PATCOPY = 0x00F00021;
inline constexpr DWORD PATINVERT = 0x005A0049;
inline constexpr DWORD DSTINVERT = 0x00550009;
inline constexpr DWORD BLACKNESS = 0x00000042;
inline constexpr DWORD WHITENESS = 0x00FF0062;

// rop: a ternary raster operation; its bits 16..23 are the result for each combination of pattern
// (the destination DC's brush), source and destination bits. Source may be null for operations that do
// not read it.
BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, DWORD rop);
// The source rectangle scaled to the destination's (nearest pixel).
BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC source, int sourceX, int sourceY,
                int sourceWidth, int sourceHeight, DWORD rop);
BOOL PatBlt(HDC dest, int x, int y, int width, int height, DWORD rop);
// Copies the source rectangle (scaled) except the pixels of colour `transparent`.
BOOL TransparentBlt(HDC dest, int x, int y, int width, int height, HDC source, int sourceX, int sourceY,
                    int sourceWidth, int sourceHeight, UINT transparent);
// brush: a brush handle or a system colour index + 1. Answers nonzero on success.
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);

// Fonts and text. Faces are outline fonts rendered with FreeType: "Arial" (and the sans-serif names and
// unknown names) is Liberation Sans, "Courier New" Liberation Mono, "Times New Roman" Liberation Serif;
// weights of 600 and above take the bold face, lfItalic the italic one. A positive height is the cell
// height (ascent + descent) in pixels, a negative one the character height, 0 a cell of 16 pixels.
// Text is drawn anti-aliased unless the font asks for NONANTIALIASED_QUALITY. Escapement and orientation
// are not supported (text runs left to right). Glyphs are placed at whole-pixel advances.
#pragma once

#include "platform/win32/gdi_types.h"

inline constexpr LONG FW_DONTCARE = 0;
inline constexpr LONG FW_NORMAL = 400;
inline constexpr LONG FW_BOLD = 700;
inline constexpr BYTE ANSI_CHARSET = 0;
inline constexpr BYTE DEFAULT_CHARSET = 1;
inline constexpr BYTE DEFAULT_QUALITY = 0;
inline constexpr BYTE NONANTIALIASED_QUALITY = 3;
inline constexpr BYTE ANTIALIASED_QUALITY = 4;
inline constexpr BYTE FF_SWISS = 0x20;

HFONT CreateFontIndirectW(const LOGFONTW* font);
HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                  DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision,
                  DWORD quality, DWORD pitchAndFamily, LPCWSTR faceName);

// Draws count units of text at (x, y) as the DC's text alignment places them, in the text colour; in
// OPAQUE mode the text's cell is filled with the background colour first. TA_UPDATECP draws at the
// current position instead and moves it past the text.
BOOL TextOutW(HDC dc, int x, int y, LPCWSTR text, int count);
// The width (sum of advances) and the cell height of count units of text in the DC's font.
BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int count, LPSIZE size);

inline constexpr UINT DT_TOP = 0x00000000;
inline constexpr UINT DT_LEFT = 0x00000000;
inline constexpr UINT DT_CENTER = 0x00000001;
inline constexpr UINT DT_RIGHT = 0x00000002;
inline constexpr UINT DT_VCENTER = 0x00000004;
inline constexpr UINT DT_BOTTOM = 0x00000008;
inline constexpr UINT DT_WORDBREAK = 0x00000010;
inline constexpr UINT DT_SINGLELINE = 0x00000020;
inline constexpr UINT DT_NOCLIP = 0x00000100;
inline constexpr UINT DT_CALCRECT = 0x00000400;
inline constexpr UINT DT_NOPREFIX = 0x00000800;

struct DRAWTEXTPARAMS {
    UINT cbSize;
    int iTabLength;
    int iLeftMargin;
    int iRightMargin;
    UINT uiLengthDrawn;
};
using LPDRAWTEXTPARAMS = DRAWTEXTPARAMS*;

// Draws text (count units, or up to its terminator when count is -1) formatted in *rect: lines break at
// line feeds (and, with DT_WORDBREAK, between words that do not fit), each line aligned left, centred or
// right; DT_SINGLELINE keeps one line that DT_VCENTER or DT_BOTTOM can place vertically. An '&' marks the
// next character (it is not drawn; "&&" draws one '&') unless DT_NOPREFIX. The text is clipped to the
// rectangle unless DT_NOCLIP. DT_CALCRECT draws nothing and sets the rectangle's right and bottom to
// the text's extent. Answers the height of the text (from the rectangle's top to the text's bottom when
// DT_VCENTER or DT_BOTTOM placed it), 0 on failure. params (may be null) adds margins.
int DrawTextExW(HDC dc, LPWSTR text, int count, LPRECT rect, UINT format, LPDRAWTEXTPARAMS params);
int DrawTextW(HDC dc, LPCWSTR text, int count, LPRECT rect, UINT format);

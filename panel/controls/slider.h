// The vertical slider (class Kel_VSClass): one thumb over a background picture, with an optional fill
// image drawn below the thumb's top. The thumb's centre follows the pointer; the lit thumb shows while
// the slider has the focus. User changes (a drag, the release, the arrow keys, the wheel) are posted to
// the parent as WM_VSCROLL with the slider in lParam and are not drawn: the parent answers with
// SBM_SETPOS, which stores any value and draws at once. wParam is 5 (SB_THUMBTRACK) with the position in
// its high word during a drag, 4 (SB_THUMBPOSITION) after a key or wheel turn, 0 after the release; the
// parent reads the position with SBM_GETPOS. A drag and the release act only after a press on the slider
// itself. A double click is posted to the parent as WM_LBUTTONDBLCLK (wParam 0, the slider in lParam).
#pragma once

#include "platform/win32/windows.h"

// Creates a shown slider at (x, y) of parent at position 0 for positions minimum .. maximum, of its
// background's size. background names the picture (also the fill image), or is null for a snapshot of
// the host background at (x, y) of width x height, without fill. The thumbs are bitmap names; the
// background must be taller than the thumb.
HWND createVS(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height, LONG minimum,
              LONG maximum, LPCWSTR background, LPCWSTR thumb, LPCWSTR litThumb);
// The same over a snapshot of the host background always; a named picture becomes the fill image.
HWND createVSOverHost(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height,
                      LONG minimum, LONG maximum, LPCWSTR fill, LPCWSTR thumb, LPCWSTR litThumb);

LRESULT CALLBACK vsProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The stereo fader (class Kel_DBLVSClass): a vertical fader with two thumbs, the left channel's at the
// control's left edge and the right channel's at its right edge, over a background bitmap, with an
// optional two-bar level meter between them.
//
// The pointer's horizontal place picks what the mouse moves: the left 30 % of the width the left thumb,
// the right 30 % the right thumb, the middle both; the picked thumbs show their lit image while the
// pointer hovers with the parent in the foreground. A drag, a button release, the wheel (wheelStep per
// notch, towards the pointer's side) and the up and down keys (one position) change the positions, and
// each change is posted to the parent as WM_VSCROLL with the fader in lParam; wParam is 0 after a key
// or a release, the mouse's key-state flags during a drag, and the wheel message's own wParam plus 1
// (left moved), 2 (right moved) or 3 (both) after a wheel turn. The fader does not redraw a change
// itself: the parent sends the positions back with SBM_SETPOS.
//
// A drag or a release acts only after a press on the fader itself (its own WM_LBUTTONDOWN or
// WM_LBUTTONDBLCLK): a press that began elsewhere, or a hover with Shift or Ctrl held, changes nothing.
//
// Messages the parent sends:
//   SBM_SETPOS        lParam: left position in the signed low word, right in the signed high word,
//                     stored as given (a later key, drag, release or wheel turn limits them); repaints
//   SBM_GETPOS        answers the positions packed the same way (a signed 32-bit value)
//   WM_CTRL_SETMETER  lParam: left and right meter level in percent (signed low and high word); drawn at
//                     once when either changed and the fader has a meter bitmap
// and it posts WM_LBUTTONDBLCLK (wParam 0, the fader in lParam) to the parent on a double click.
#pragma once

#include "platform/win32/windows.h"

// Creates a shown fader at (x, y) of parent with positions minimum .. maximum (both at the maximum at
// first). background names its background bitmap, or is null for a snapshot of the host background at
// (x, y) of width x height (which then sets its size); the four thumb images and the meter bitmap (null:
// no meter) are bitmap names of instance. Null when the window cannot be made.
HWND createDBLVS(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height, LONG minimum,
                 LONG maximum, LPCWSTR background, LPCWSTR leftThumb, LPCWSTR leftThumbLit,
                 LPCWSTR rightThumb, LPCWSTR rightThumbLit, LPCWSTR meter);
// As createDBLVS, but the fader always draws over its own snapshot of the host background at its
// rectangle; the named background (or the width and height given) only sets its size.
HWND createDBLVSOverHost(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height,
                         LONG minimum, LONG maximum, LPCWSTR background, LPCWSTR leftThumb,
                         LPCWSTR leftThumbLit, LPCWSTR rightThumb, LPCWSTR rightThumbLit, LPCWSTR meter);

LRESULT CALLBACK dblvsProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

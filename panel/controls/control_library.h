// The control library: the panel's owner-drawn child window classes (their names begin with "Kel_"),
// the bitmaps they share and the two settings the panel gives them. Everything here runs on the panel's
// window thread; each simulated process has its own library state.
//
// Start-up and shut-down: the panel calls initCustomControls once before it creates its main window
// (it registers the sixteen classes with the panel's instance, empties the bitmap cache and creates the
// library font) and exitCustomControls once after the last control is gone (it unregisters the classes,
// deletes every cached bitmap and the font).
//
// Every control keeps its state in a data block of its own on GWLP_USERDATA (allocated at WM_CREATE,
// freed at WM_DESTROY), paints its whole client area itself without a background erase, and tells its
// parent about user input with posted (never sent) messages carrying its own window handle in lParam.
// A change the user makes on a fader or a toggle is not drawn by the control: the parent takes it over
// and sets it back (SBM_SETPOS, BM_SETCHECK), which repaints.
#pragma once

#include "platform/win32/windows.h"

// Sets the level a meter shows. The one-bar meter takes the number of lit pixel rows in lParam (signed
// 32-bit); the stereo fader's meter the left and right level in percent (0 .. 100) in the signed low and
// high words.
inline constexpr UINT WM_CTRL_SETMETER = WM_USER + 1;

void initCustomControls(HINSTANCE instance);
void exitCustomControls();

// The picture of the host window over which controls without a background bitmap of their own are drawn
// (not owned; the panel passes its main window's background, which stays in the bitmap cache).
void setControlBackground(HBITMAP bitmap);
// Positions one wheel notch moves a fader (the panel sets 1, 2, 4 or 8; 8 at start-up).
void setWheelStep(LONG step);

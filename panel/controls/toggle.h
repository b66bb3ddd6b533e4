// The two-image toggle (class Kel_TogleClass): shows its checked or unchecked image. A click flips the
// state and posts WM_COMMAND (identifier low, code 1 high, the toggle in lParam) but does not repaint:
// the parent answers with BM_SETCHECK, which draws the state. BM_SETCHECK 1 or 0 sets the state (other
// values leave it) and repaints; BM_GETCHECK answers it, the click's new state at once. A release counts as a
// click only after a press on the toggle itself.
#pragma once

#include "platform/win32/windows.h"

// Creates a shown toggle at (x, y) of parent, unchecked, of the checked image's size; both images are
// bitmap names of instance.
HWND createToggle(HINSTANCE instance, HWND parent, int id, int x, int y, LPCWSTR checkedImage,
                  LPCWSTR uncheckedImage);

LRESULT CALLBACK toggleProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Library-internal: what the two-state buttons (the text button and the toggle) answer alike: the check
// state (BM_GETCHECK, BM_SETCHECK) and the click (WM_LBUTTONDOWN, WM_LBUTTONUP, WM_CAPTURECHANGED).
// A click is a release after a press on the button itself; it posts WM_COMMAND with code 1.
#pragma once

#include "platform/win32/windows.h"

namespace controls {

enum class Click { KeepsState, FlipsState };

// state: 1 checked, 0 unchecked; pressed: the button took the press a release completes.
LRESULT CheckButtonMessage(HWND button, LONG& state, bool& pressed, UINT message, WPARAM wParam, Click click);

} // namespace controls

/*
 * Works on the caller's state and pressed flag, keeping nothing itself: a press sets the flag and
 * takes the capture, and the release or a lost capture clears it.
 */
#include "panel/controls/check_button.h"

#include "panel/controls/control_window.h"

namespace controls {

LRESULT CheckButtonMessage(HWND button, LONG& state, bool& pressed, UINT message, WPARAM wParam,
                           Click click) {
    switch (message) {
    case BM_GETCHECK:
        return state == 1 ? BST_CHECKED : BST_UNCHECKED;
    case BM_SETCHECK:
        if (wParam == BST_CHECKED || wParam == BST_UNCHECKED)
            state = static_cast<LONG>(wParam);
        Repaint(button, false);
        return 0;
    case WM_LBUTTONDOWN:
        pressed = true;
        SetFocus(button);
        SetCapture(button);
        return 0;
    case WM_LBUTTONUP: {
        // Copied first: ReleaseCapture sends WM_CAPTURECHANGED before it returns, which clears the
        // flag if it comes back through here.
        const bool clicked = pressed;
        pressed = false;
        ReleaseCapture();
        if (!clicked)
            return 0; // a press that began elsewhere is no click
        if (click == Click::FlipsState)
            state = state == 1 ? 0 : 1;
        PostCommand(button, 1);
        return 0;
    }
    case WM_CAPTURECHANGED: // the press went elsewhere
        pressed = false;
        return 0;
    default:
        return 0;
    }
}

} // namespace controls

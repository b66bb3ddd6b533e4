// Platform-internal: the notification area's icons as sim::desktop sees and uses them. Not for system
// code.
#pragma once

#include "platform/win32/gdi_types.h"
#include "platform/win32/window_types.h"

#include <string>
#include <vector>

namespace platform::win32::tray {

struct Icon {
    HWND window;
    UINT id;
    UINT callbackMessage; // 0 without NIF_MESSAGE
    HICON icon;
    std::u16string tip;
};
std::vector<Icon> All();

// Posts the icon's callback message for each mouse message in order, then answers the window (null when
// the icon is not there or has no callback message).
HWND Use(HWND window, UINT id, const std::vector<UINT>& mouseMessages);
// Forgets every icon and posts "TaskbarCreated" to every top-level window; answers the windows posted to.
std::vector<HWND> Restart();

// ---- for the shell's lifetime hooks --------------------------------------------------------------
void Reset();
void WindowGone(HWND window);

} // namespace platform::win32::tray

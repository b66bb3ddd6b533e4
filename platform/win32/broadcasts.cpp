// Power and session broadcasts (contract in broadcasts.h), over the list of top-level windows.
#include "platform/win32/broadcasts.h"
#include "platform/win32/internal/broadcasts.h"
#include "platform/win32/internal/window_tree.h"
#include "platform/win32/message_queue.h"
#include "platform/win32/window.h"
#include "platform/win32/window_messages.h"

#include <vector>

namespace platform::win32::broadcasts {

void Power(WPARAM event) {
    for (HWND window : tree::TopLevelWindows())
        SendMessageW(window, WM_POWERBROADCAST, event, 0);
}

bool EndSession(bool logoff) {
    const LPARAM how = logoff ? ENDSESSION_LOGOFF : 0;
    const std::vector<HWND> windows = tree::TopLevelWindows();
    std::size_t asked = 0;
    bool ends = true;
    for (HWND window : windows) {
        ++asked;
        // A window destroyed meanwhile answers 0 without cancelling.
        if (SendMessageW(window, WM_QUERYENDSESSION, 0, how) == 0 && IsWindow(window)) {
            ends = false;
            break;
        }
    }
    for (std::size_t n = 0; n < asked; ++n)
        SendMessageW(windows[n], WM_ENDSESSION, ends ? TRUE : FALSE, how);
    return ends;
}

} // namespace platform::win32::broadcasts

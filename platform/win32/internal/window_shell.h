// Platform-internal: what the shell half of the user-mode layer (menus, the notification area, device
// and power broadcasts, session end) needs of windows and queues. Not for system code.
//
// Messages from the system side are never delivered on the system's thread: they are queued to the
// window's thread like any sent message, and the system thread waits a bounded time for the answer, so
// that (for example) a device removal that waits for the panel's requests in flight cannot deadlock
// with the panel's window thread waiting in one of them.
#pragma once

#include "platform/win32/window_types.h"

#include <cstddef>

namespace platform::win32::shell {

// How long a system send waits by default (ms of machine time; never longer in real time).
inline constexpr DWORD kSystemSendTimeoutMs = 5000;

// Sends message to window from a thread of the system side. When record is not null, its bytes are
// copied and lParam is replaced by the copy's address, which stays valid until the procedure returns
// even when the sender gave up waiting. *answered (may be null) tells whether the answer came in time;
// the answer is 0 when it did not (the window still receives the message later).
LRESULT SendFromSystem(HWND window, UINT message, WPARAM wParam, LPARAM lParam, const void* record,
                       std::size_t recordBytes, DWORD timeoutMs, bool* answered);

// A window's menu bar (which takes SM_CYMENU off a top-level window's client area). SetWindowMenu
// answers false when window names no window.
HMENU WindowMenu(HWND window);
bool SetWindowMenu(HWND window, HMENU menu);

struct ShellHooks {
    // Loads the class menu of a new top-level window that was given none (may be null).
    HMENU (*loadClassMenu)(HINSTANCE instance, LPCWSTR menuName);
    // A window was destroyed, with the menu it had (may be null); called without the desktop's lock.
    void (*windowGone)(HWND window, HMENU menu);
};
// Installed once, from a static initialiser of the shell files.
void SetShellHooks(const ShellHooks& hooks);
ShellHooks CurrentShellHooks();

} // namespace platform::win32::shell

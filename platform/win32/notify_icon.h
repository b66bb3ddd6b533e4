// The notification area: icons that programs put there, each with a tip and a callback message, keyed
// by (window, id). The area posts the icon's callback message to its window when the user uses the
// icon (sim::desktop clicks it): wParam the icon's id, lParam's low word the mouse message
// (WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_RBUTTONDOWN, ...).
//
// When the notification area restarts (sim::desktop::restartShell), it forgets every icon and posts
// the message registered as "TaskbarCreated" to every top-level window, so that programs add their
// icons again. An icon also goes when its window is destroyed.
#pragma once

#include "platform/win32/gdi_types.h"
#include "platform/win32/window_types.h"

#include <cstddef>

// The record as programs fill it; its size is 976 bytes (cbSize). The area reads cbSize, hWnd, uID,
// uFlags, uCallbackMessage, hIcon and szTip; the balloon fields are kept for the record's layout.
struct NOTIFYICONDATAW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags; // NIF_ bits: which of the fields below an add or modify takes
    UINT uCallbackMessage;
    HICON hIcon;
    WCHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    WCHAR szInfo[256];
    UINT uTimeoutOrVersion;
    WCHAR szInfoTitle[64];
    DWORD dwInfoFlags;
    GUID guidItem;
    HICON hBalloonIcon;
};
static_assert(sizeof(NOTIFYICONDATAW) == 976);
static_assert(offsetof(NOTIFYICONDATAW, hWnd) == 8);
static_assert(offsetof(NOTIFYICONDATAW, uCallbackMessage) == 24);
static_assert(offsetof(NOTIFYICONDATAW, szTip) == 40);
static_assert(offsetof(NOTIFYICONDATAW, szInfo) == 304);
static_assert(offsetof(NOTIFYICONDATAW, guidItem) == 952);
using PNOTIFYICONDATAW = NOTIFYICONDATAW*;

inline constexpr DWORD NIM_ADD = 0;
inline constexpr DWORD NIM_MODIFY = 1;
inline constexpr DWORD NIM_DELETE = 2;
inline constexpr UINT NIF_MESSAGE = 0x1;
inline constexpr UINT NIF_ICON = 0x2;
inline constexpr UINT NIF_TIP = 0x4;

// The smallest cbSize the area accepts: the record up to the end of szTip.
inline constexpr DWORD kNotifyIconMinimumSize = offsetof(NOTIFYICONDATAW, dwState);

// NIM_ADD: a new icon (FALSE when (hWnd, uID) is there already or hWnd is no window); NIM_MODIFY: the
// fields uFlags names (FALSE when the icon is not there); NIM_DELETE: removes it (FALSE when it is not
// there). A tip is cut to 127 units. FALSE with ERROR_INVALID_PARAMETER for a null record, a cbSize
// below kNotifyIconMinimumSize or another message.
BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data);

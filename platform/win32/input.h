// Input state of the desktop: the keyboard focus, the mouse capture, the foreground (active) window
// and the cursor, with the key and button codes input messages carry.
//
// Delivery. A mouse event at a screen point goes to the window holding the capture, else to the deepest
// shown window under the point (a disabled one, or a point over a frame or title bar, takes nothing);
// it arrives in that window's client coordinates, which under capture may lie outside its client
// area. A press on a window of a class with CS_DBLCLKS that follows a press of the same button on the
// same window within the double-click time (500 ms) and the double-click rectangle arrives as
// WM_xBUTTONDBLCLK. A press also activates the window's top-level window. Before a mouse message
// leaves the queue of a window that does not hold the capture, the window receives WM_SETCURSOR. The
// wheel goes to the focus window with the cursor in screen coordinates; keys go to the focus window
// (to the active window as WM_SYSKEY... when nothing has the focus). There is one desktop: the focus,
// the capture and the foreground are shared by every thread and process.
#pragma once

#include "platform/win32/window_types.h"

// MK_ flags in the wParam of mouse messages.
inline constexpr WPARAM MK_LBUTTON = 0x0001;
inline constexpr WPARAM MK_RBUTTON = 0x0002;
inline constexpr WPARAM MK_SHIFT = 0x0004;
inline constexpr WPARAM MK_CONTROL = 0x0008;
inline constexpr WPARAM MK_MBUTTON = 0x0010;

inline constexpr int WHEEL_DELTA = 120; // one notch of the wheel

// Virtual keys.
inline constexpr UINT VK_BACK = 0x08;
inline constexpr UINT VK_TAB = 0x09;
inline constexpr UINT VK_RETURN = 0x0D;
inline constexpr UINT VK_SHIFT = 0x10;
inline constexpr UINT VK_CONTROL = 0x11;
inline constexpr UINT VK_MENU = 0x12; // Alt
inline constexpr UINT VK_ESCAPE = 0x1B;
inline constexpr UINT VK_SPACE = 0x20;
inline constexpr UINT VK_LEFT = 0x25;
inline constexpr UINT VK_UP = 0x26;
inline constexpr UINT VK_RIGHT = 0x27;
inline constexpr UINT VK_DOWN = 0x28;
inline constexpr UINT VK_F4 = 0x73;
// Letters and digits are their upper-case ASCII codes ('A'..'Z', '0'..'9').

// Moves the keyboard focus: WM_KILLFOCUS to the window losing it, then WM_SETFOCUS to window, sent
// (synchronously for the calling thread's windows); nothing when window already has it. Focusing a
// window activates its top-level window. Null takes the focus away. Answers the previous focus; null
// with ERROR_INVALID_WINDOW_HANDLE for no window.
HWND SetFocus(HWND window);
HWND GetFocus();
// The mouse goes to window until ReleaseCapture; the window losing the capture gets
// WM_CAPTURECHANGED. Answers the previous capture holder.
HWND SetCapture(HWND window);
BOOL ReleaseCapture();
HWND GetCapture();
// Makes the window's top-level window the foreground (active) window: WM_ACTIVATE WA_INACTIVE to the
// one losing it, then WA_ACTIVE to it. FALSE for no window or a hidden one.
BOOL SetForegroundWindow(HWND window);
HWND GetForegroundWindow();
// As SetForegroundWindow; answers the previous active window.
HWND SetActiveWindow(HWND window);
HWND GetActiveWindow();

// The cursor shape shown (a handle the caller got from the resource layer, or null); answers the
// previous one. No handle is checked or owned here.
HCURSOR SetCursor(HCURSOR cursor);
HCURSOR GetCursor();
BOOL GetCursorPos(LPPOINT point);
UINT GetDoubleClickTime();

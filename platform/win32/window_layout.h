// Where windows are and whether they show: showing and hiding, position, size and z-order, window and
// client rectangles, coordinate conversion and the system metrics the layer's geometry uses.
//
// Geometry. A top-level window's rectangle is in screen coordinates, a child's in its parent's client
// coordinates. The client area is the window rectangle less the frame on each side (SM_CXFRAME for
// WS_THICKFRAME, else SM_CXDLGFRAME for WS_DLGFRAME, else SM_CXBORDER for WS_BORDER), the title bar
// (SM_CYCAPTION, for WS_CAPTION) and the menu bar (SM_CYMENU, for a top-level window with a menu).
// Z-order: siblings are kept front to back; top-level windows with WS_EX_TOPMOST stay in front of the
// others.
#pragma once

#include "platform/win32/window_types.h"

// ---- ShowWindow commands ----------------------------------------------------------------------------
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;    // show and activate
inline constexpr int SW_SHOWMINIMIZED = 2; // shown (there is no minimised state)
inline constexpr int SW_SHOWMAXIMIZED = 3; // shown and activated (there is no maximised state)
inline constexpr int SW_SHOWNOACTIVATE = 4;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_SHOWMINNOACTIVE = 7;
inline constexpr int SW_SHOWNA = 8;
inline constexpr int SW_RESTORE = 9;
inline constexpr int SW_SHOWDEFAULT = 10;

// Shows or hides the window (WM_SHOWWINDOW first when that changes); showing a top-level window with
// SW_SHOWNORMAL, SW_SHOW, SW_SHOWMAXIMIZED, SW_RESTORE or SW_SHOWDEFAULT also activates it. A window
// that appears is invalidated with its shown descendants; one that disappears invalidates what it
// covered of its parent and gives up the focus and activation it or a descendant held. Answers
// non-zero when the window was visible before; FALSE for no window (a null window included).
BOOL ShowWindow(HWND window, int command);
// The window and every ancestor have WS_VISIBLE.
BOOL IsWindowVisible(HWND window);

// ---- position, size and z-order ---------------------------------------------------------------------
inline const HWND HWND_TOP = nullptr;
inline const HWND HWND_BOTTOM = reinterpret_cast<HWND>(static_cast<std::intptr_t>(1));
inline const HWND HWND_TOPMOST = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));
inline const HWND HWND_NOTOPMOST = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-2));

inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOREDRAW = 0x0008; // nothing is invalidated
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline constexpr UINT SWP_HIDEWINDOW = 0x0080;

// insertAfter: HWND_TOP, HWND_BOTTOM, HWND_TOPMOST / HWND_NOTOPMOST (top-level windows: into or out of
// the topmost band, at its front), or a sibling to place the window behind. A move sends WM_MOVE and a
// change of size WM_SIZE; unless SWP_NOREDRAW the window is invalidated (wholly on a change of size)
// and so is what it uncovered of its parent. Without SWP_NOACTIVATE a top-level window is activated.
BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int width, int height, UINT flags);
BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);

// The window rectangle in screen coordinates (hidden windows too).
BOOL GetWindowRect(HWND window, LPRECT rect);
// (0, 0, client width, client height).
BOOL GetClientRect(HWND window, LPRECT rect);
BOOL ScreenToClient(HWND window, LPPOINT point);
BOOL ClientToScreen(HWND window, LPPOINT point);

// ---- system metrics ---------------------------------------------------------------------------------
// The screen size is the desktop's (sim::desktop sets it, 1920 x 1080 at boot); the other values are
// fixed: borders 1, dialog frames 3, sizing frames 4, title bar 23, menu bar 20, double-click rectangle
// 4 x 4 pixels.
inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
inline constexpr int SM_CYCAPTION = 4;
inline constexpr int SM_CXBORDER = 5;
inline constexpr int SM_CYBORDER = 6;
inline constexpr int SM_CXDLGFRAME = 7;
inline constexpr int SM_CYDLGFRAME = 8;
inline constexpr int SM_CYMENU = 15;
inline constexpr int SM_CXFRAME = 32;
inline constexpr int SM_CYFRAME = 33;
inline constexpr int SM_CXDOUBLECLK = 36;
inline constexpr int SM_CYDOUBLECLK = 37;
// 0 for an index not listed.
int GetSystemMetrics(int index);

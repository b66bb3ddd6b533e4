// Menus: menu bars and popup menus made by programs or loaded from a menu resource, a window's menu
// bar, the items' check marks and enabled state, and popup menus tracked at a point.
//
// A menu is an object of the process that made it (destroyed with its window when it is a window's
// menu bar at the window's destruction, with the process at its exit, or by DestroyMenu). An item is
// a command (a text and a command identifier), a separator, or a popup (a text and a submenu that the
// item owns). Items are named by command identifier (MF_BYCOMMAND: the first command item with that
// identifier, searched depth first through the popups) or by position in the menu (MF_BYPOSITION).
//
// Choosing a command from a window's menu bar (the user does it through sim::desktop) posts WM_COMMAND
// to the window: wParam the identifier (notification code 0 in the high word), lParam 0. A popup
// menu tracked with TrackPopupMenu is answered the same way: the rig or a test chooses its item
// through sim::desktop, or dismisses it (the default when nothing was scripted).
#pragma once

#include "platform/win32/window_types.h"

// Item flags (AppendMenuW) and states (GetMenuState).
inline constexpr UINT MF_STRING = 0x0000;
inline constexpr UINT MF_ENABLED = 0x0000;
inline constexpr UINT MF_UNCHECKED = 0x0000;
inline constexpr UINT MF_BYCOMMAND = 0x0000;
inline constexpr UINT MF_GRAYED = 0x0001;
inline constexpr UINT MF_DISABLED = 0x0002;
inline constexpr UINT MF_CHECKED = 0x0008;
inline constexpr UINT MF_POPUP = 0x0010;
inline constexpr UINT MF_BYPOSITION = 0x0400;
inline constexpr UINT MF_SEPARATOR = 0x0800;

// TrackPopupMenu: answer the identifier chosen instead of posting WM_COMMAND.
inline constexpr UINT TPM_LEFTALIGN = 0x0000;
inline constexpr UINT TPM_RIGHTBUTTON = 0x0002;
inline constexpr UINT TPM_RETURNCMD = 0x0100;

// What CheckMenuItem, EnableMenuItem and GetMenuState answer for an item that is not there.
inline constexpr DWORD kNoMenuItem = 0xFFFFFFFF;

HMENU CreateMenu();      // an empty menu bar
HMENU CreatePopupMenu(); // an empty popup menu
// Destroys the menu and its submenus. FALSE with ERROR_INVALID_MENU_HANDLE for no menu.
BOOL DestroyMenu(HMENU menu);
// The menu resource name (a string or MAKEINTRESOURCEW id) of the image of instance, as a new menu bar
// with the template's states. Null with ERROR_RESOURCE_NAME_NOT_FOUND when there is none.
HMENU LoadMenuW(HINSTANCE instance, LPCWSTR name);
// Appends an item: flags MF_STRING (text, id a command identifier), MF_SEPARATOR, or MF_POPUP (id is
// the submenu, which the new item then owns; a menu cannot be its own or an ancestor's submenu), with
// MF_CHECKED, MF_GRAYED, MF_DISABLED. FALSE with ERROR_INVALID_MENU_HANDLE or ERROR_INVALID_PARAMETER.
BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text);

// A top-level window's menu bar (null for none or a child window).
HMENU GetMenu(HWND window);
// Gives a top-level window the menu bar (null removes it); the previous one is not destroyed. The client
// area shrinks or grows by the bar (WM_SIZE). FALSE for a child window or no window.
BOOL SetMenu(HWND window, HMENU menu);
// Redraws the window's menu bar (its pictures are composed on demand: nothing to do but check).
BOOL DrawMenuBar(HWND window);

// The submenu of the popup item at position; null when the item is no popup or there is none.
HMENU GetSubMenu(HMENU menu, int position);
// Items in the menu (-1 for no menu), and the command identifier of the item at position (-1 for a
// popup, 0 for a separator, kNoMenuItem when there is none).
int GetMenuItemCount(HMENU menu);
UINT GetMenuItemID(HMENU menu, int position);
// Sets or clears the item's check mark (MF_CHECKED or MF_UNCHECKED, with MF_BYCOMMAND or
// MF_BYPOSITION); answers the previous state (MF_CHECKED or MF_UNCHECKED), or kNoMenuItem when the
// item is not there (nothing changes).
DWORD CheckMenuItem(HMENU menu, UINT item, UINT flags);
// Sets the item's state (MF_ENABLED, MF_GRAYED or MF_DISABLED); answers the previous one (MF_ENABLED,
// MF_GRAYED or MF_DISABLED), or kNoMenuItem (as BOOL -1) when the item is not there.
BOOL EnableMenuItem(HMENU menu, UINT item, UINT flags);
// The item's flags (MF_CHECKED, MF_GRAYED, MF_DISABLED, MF_SEPARATOR, MF_POPUP); for a popup the high
// byte of the low word holds its submenu's item count. kNoMenuItem when the item is not there.
UINT GetMenuState(HMENU menu, UINT item, UINT flags);
// Copies the item's text (at most units - 1 units and a terminator); answers its length (without
// copying when text is null). 0 when the item is not there.
int GetMenuStringW(HMENU menu, UINT item, LPWSTR text, int units, UINT flags);

// Shows the popup menu at (x, y) on the screen for window until the user chooses or dismisses it.
// Without TPM_RETURNCMD: posts WM_COMMAND for the chosen item to window and answers TRUE, FALSE when
// dismissed. With it: answers the chosen identifier, 0 when dismissed. FALSE with
// ERROR_INVALID_MENU_HANDLE or ERROR_INVALID_WINDOW_HANDLE (nothing shown).
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND window, const RECT* rect);

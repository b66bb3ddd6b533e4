// Window classes. A class belongs to the process that registered it: a local class is found by its
// name together with the module instance it was registered with, a class with CS_GLOBALCLASS by its
// name from any module of the process. Names compare without regard to case; every class name gets an
// atom (shared with RegisterWindowMessageW: the same text gives the same number everywhere on the
// machine). A process's exit unregisters its classes.
//
// The class's extra bytes (cbClsExtra) and each window's (cbWndExtra) start at zero; at most 40 bytes of
// each are offered.
#pragma once

#include "platform/win32/gdi_objects.h" // COLOR_ indexes: a class brush may be an index + 1
#include "platform/win32/window_types.h"

// ---- class styles -----------------------------------------------------------------------------------
inline constexpr UINT CS_VREDRAW = 0x0001; // a change of height repaints the whole window
inline constexpr UINT CS_HREDRAW = 0x0002; // a change of width repaints the whole window
inline constexpr UINT CS_DBLCLKS = 0x0008; // a second press within the double-click time and rectangle
                                           // arrives as WM_xBUTTONDBLCLK
inline constexpr UINT CS_GLOBALCLASS = 0x4000;

inline constexpr int kMaxClassExtraBytes = 40;

struct WNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName; // a name, an integer resource (MAKEINTRESOURCEW) or null
    LPCWSTR lpszClassName;
};

struct WNDCLASSEXW {
    UINT cbSize; // sizeof(WNDCLASSEXW)
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName; // a name or an atom (MAKEINTATOM)
    HICON hIconSm;
};

// The class atom, or 0 with the last error: ERROR_INVALID_PARAMETER (no procedure, no name, a wrong
// cbSize, extra bytes out of 0..40), ERROR_CLASS_ALREADY_EXISTS (the process has a class of that name
// for that instance, or a global one), ERROR_NOT_ENOUGH_MEMORY (the atoms are exhausted).
ATOM RegisterClassW(const WNDCLASSW* description);
ATOM RegisterClassExW(const WNDCLASSEXW* description);
// FALSE with ERROR_CLASS_DOES_NOT_EXIST, or ERROR_CLASS_HAS_WINDOWS while a window of it exists.
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);
// The class's description (menu and class names point into the class, valid while it is registered).
BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR className, WNDCLASSEXW* description);
// Copies the window's class name (truncated to units - 1 and terminated); answers the units copied,
// 0 for a window that does not exist.
int GetClassNameW(HWND window, LPWSTR name, int units);

// Fields of a window's class for Get/SetClassLongPtrW; offsets >= 0 address the class's extra bytes.
inline constexpr int GCLP_MENUNAME = -8;
inline constexpr int GCLP_HBRBACKGROUND = -10;
inline constexpr int GCLP_HCURSOR = -12;
inline constexpr int GCLP_HICON = -14;
inline constexpr int GCLP_HMODULE = -16;
inline constexpr int GCL_CBWNDEXTRA = -18;
inline constexpr int GCL_CBCLSEXTRA = -20;
inline constexpr int GCLP_WNDPROC = -24;
inline constexpr int GCL_STYLE = -26;
inline constexpr int GCW_ATOM = -32;
inline constexpr int GCLP_HICONSM = -34;

// 0 with ERROR_INVALID_INDEX for an index outside the fields and the extra bytes (an extra-byte access
// takes 8 bytes that must lie inside cbClsExtra), ERROR_INVALID_WINDOW_HANDLE for no window.
// SetClassLongPtrW answers the previous value; GCW_ATOM, GCL_CBWNDEXTRA and GCL_CBCLSEXTRA are read-only
// (ERROR_INVALID_INDEX).
ULONG_PTR GetClassLongPtrW(HWND window, int index);
ULONG_PTR SetClassLongPtrW(HWND window, int index, LONG_PTR value);

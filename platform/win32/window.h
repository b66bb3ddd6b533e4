// Windows: creation and destruction, a window's data (user data, identifier, procedure, extra bytes,
// styles, text), the tree of parents, children and owners, enabling, and finding windows by class and
// title. There is one desktop per simulated machine, shared by every process on it: a window of one
// process can be found, posted to and sent to from another.
//
// A window belongs to the thread that created it (that thread's message queue) and to its process. Its
// procedure runs only on that thread; calls from other threads reach it as sent messages. A window
// handle is never used again for another window, so a stale handle names no window. A window is
// destroyed by DestroyWindow on its thread, with its parent, when its thread ends, or when its
// process exits (the last two without messages to the procedure).
#pragma once

#include "platform/win32/window_types.h"

// ---- styles -----------------------------------------------------------------------------------------
inline constexpr DWORD WS_OVERLAPPED = 0x00000000;
inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr DWORD WS_CHILD = 0x40000000; // lives in its parent's client area
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_DISABLED = 0x08000000; // takes no mouse or keyboard input
inline constexpr DWORD WS_CLIPSIBLINGS = 0x04000000;
inline constexpr DWORD WS_CLIPCHILDREN = 0x02000000;
inline constexpr DWORD WS_BORDER = 0x00800000;   // a frame of SM_CXBORDER
inline constexpr DWORD WS_DLGFRAME = 0x00400000; // a frame of SM_CXDLGFRAME
inline constexpr DWORD WS_CAPTION = 0x00C00000;  // WS_BORDER | WS_DLGFRAME: a title bar of SM_CYCAPTION
inline constexpr DWORD WS_SYSMENU = 0x00080000;
inline constexpr DWORD WS_THICKFRAME = 0x00040000; // a sizing frame of SM_CXFRAME
inline constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
inline constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
inline constexpr DWORD WS_OVERLAPPEDWINDOW =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
inline constexpr DWORD WS_POPUPWINDOW = WS_POPUP | WS_BORDER | WS_SYSMENU;

inline constexpr DWORD WS_EX_TOPMOST = 0x00000008; // in the band above every other top-level window

// x (and width) for a window the layer places (and sizes) itself.
inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

// What WM_NCCREATE and WM_CREATE carry in lParam.
struct CREATESTRUCTW {
    LPVOID lpCreateParams; // the creation parameter
    HINSTANCE hInstance;
    HMENU hMenu; // the child identifier of a child window
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
};

// windowName may be null (no text). parent: the parent of a WS_CHILD window (required), the owner of
// any other. menu: a child's identifier, or a top-level window's menu. Position and size are in the
// parent's client coordinates for a child and screen coordinates otherwise; CW_USEDEFAULT places a
// top-level window on its own (an overlapped window at (32, 32) and 3/4 of the screen, a pop-up at
// (0, 0) with no size). WM_NCCREATE and WM_CREATE (then WM_SIZE and WM_MOVE) reach the procedure
// before the call returns; a WS_VISIBLE window is shown after them. Null with the last error:
// ERROR_CANNOT_FIND_WND_CLASS, ERROR_INVALID_WINDOW_HANDLE (no such parent), ERROR_TLW_WITH_WSCHILD
// (WS_CHILD without parent), ERROR_ACCESS_DENIED (the process has exited), ERROR_CANCELLED (the procedure
// refused it: WM_NCCREATE answered FALSE or WM_CREATE -1).
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
// On the window's thread only (ERROR_ACCESS_DENIED otherwise). Hides the window, takes the focus and
// the capture from it and its descendants, destroys the windows it owns, then sends WM_DESTROY to it
// and its descendants (parents first) and WM_NCDESTROY (children first). Its timers and the messages
// queued for it go with it.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
// TRUE when child is a descendant of parent through WS_CHILD links.
BOOL IsChild(HWND parent, HWND child);
// A child's parent, a top-level window's owner, or null.
HWND GetParent(HWND window);

// ---- a window's data --------------------------------------------------------------------------------
inline constexpr int GWLP_WNDPROC = -4;
inline constexpr int GWLP_HINSTANCE = -6;
inline constexpr int GWLP_ID = -12;
inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr int GWLP_USERDATA = -21;

// Offsets >= 0 address the window's extra bytes (8 bytes for the ...Ptr forms, 4 for the others, all
// inside cbWndExtra). 0 with ERROR_INVALID_INDEX for other indexes, ERROR_INVALID_WINDOW_HANDLE for no
// window. The setters answer the previous value; GWLP_WNDPROC cannot be set from another process
// (ERROR_ACCESS_DENIED). Setting GWL_STYLE stores the bits (all but WS_CHILD, which stays as the window
// was made); nothing is shown, hidden, moved or repainted for it.
LONG_PTR GetWindowLongPtrW(HWND window, int index);
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
LONG GetWindowLongW(HWND window, int index);
LONG SetWindowLongW(HWND window, int index, LONG value);
// The child identifier (GWLP_ID); 0 for no window.
int GetDlgCtrlID(HWND window);

// SetWindowTextW sends WM_SETTEXT (the default processing keeps the text). GetWindowTextW sends
// WM_GETTEXT to a window of the calling process and reads the kept text of another process's window;
// it copies at most units - 1 characters and a terminator and answers the characters copied.
BOOL SetWindowTextW(HWND window, LPCWSTR text);
int GetWindowTextW(HWND window, LPWSTR text, int units);
int GetWindowTextLengthW(HWND window);

// Top-level windows (hidden ones too) whose class and title match; a null class or title matches any.
// The class is a name or an atom. FindWindowExW/A search the children of parent (top-level windows when
// it is null) after childAfter (from the first when null), in z-order.
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);
HWND FindWindowA(LPCSTR className, LPCSTR windowName);
HWND FindWindowExW(HWND parent, HWND childAfter, LPCWSTR className, LPCWSTR windowName);
HWND FindWindowExA(HWND parent, HWND childAfter, LPCSTR className, LPCSTR windowName);

// Sends WM_ENABLE when the state changes; a window that loses input loses the focus. Answers non-zero
// when the window was disabled before.
BOOL EnableWindow(HWND window, BOOL enable);
BOOL IsWindowEnabled(HWND window);

// The window's thread id (and its process id through processId); 0 for no window.
DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId);

// The default processing of a message (what a procedure answers for the messages it does not handle):
//  WM_NCCREATE      keeps the creation text; TRUE
//  WM_CLOSE         destroys the window
//  WM_SETTEXT       keeps the text; TRUE. WM_GETTEXT, WM_GETTEXTLENGTH read it
//  WM_SYSCOMMAND    SC_CLOSE sends WM_CLOSE; other commands do nothing
//  WM_SYSKEYDOWN    Alt+F4 sends WM_SYSCOMMAND SC_CLOSE to the top-level window
//  WM_SETCURSOR     asks the parent first; in the client area sets the class cursor (TRUE)
//  WM_MOUSEWHEEL    passes the message to the parent
//  WM_ACTIVATE      an activated window takes the focus unless it or a descendant has it
//  WM_ERASEBKGND    fills the update area with the class brush; non-zero when the class has one
//  WM_PAINT         validates the window (with the erase a pending erase asks for)
//  WM_QUERYENDSESSION  TRUE
//  anything else (WM_SHOWWINDOW among them)  0, nothing done
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Calls procedure with the message (for a procedure taken with GWLP_WNDPROC).
LRESULT CallWindowProcW(WNDPROC procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam);

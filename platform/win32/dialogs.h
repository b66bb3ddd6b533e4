// Modal dialogs from the image's dialog templates, and the static control they show. A dialog is a
// window of the class "#32770", its size the template's in dialog units (4 horizontal units are 8
// pixels, 8 vertical ones 16: the system font's cell), centred on its owner or else on the screen. Its
// controls are made from the template (class "STATIC" is the control below; any other class must be
// registered by the process). The dialog procedure receives the window's messages first (from
// WM_INITDIALOG on) and answers TRUE for those it handled; the rest get the default processing, where
// WM_CLOSE sends WM_COMMAND IDCANCEL.
//
// The static control ("Static"): with SS_BITMAP it shows the image's bitmap named by its text (centred
// with SS_CENTERIMAGE, else at the top left); otherwise it draws its text.
#pragma once

#include "platform/win32/window_types.h"

#include <cstdint>

using INT_PTR = std::int64_t;
using DLGPROC = INT_PTR (*)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Dialog window extra bytes: the answer of the last message handled, the procedure, the program's own.
inline constexpr int DWLP_MSGRESULT = 0;
inline constexpr int DWLP_DLGPROC = 8;
inline constexpr int DWLP_USER = 16;

// Dialog template styles (the low bits of a dialog's style).
inline constexpr DWORD DS_MODALFRAME = 0x80;
inline constexpr DWORD DS_SETFONT = 0x40;

// Static control styles.
inline constexpr DWORD SS_LEFT = 0x00;
inline constexpr DWORD SS_BITMAP = 0x0E;
inline constexpr DWORD SS_TYPEMASK = 0x1F;
inline constexpr DWORD SS_CENTERIMAGE = 0x200;

// Makes the dialog of template `name` in instance's resources, owned by owner (disabled meanwhile),
// sends it WM_INITDIALOG (wParam the first control, lParam `parameter`), shows it and serves the calling
// thread's messages until EndDialog ends it; then destroys it and answers EndDialog's result. -1 with
// the last error when it cannot be made: ERROR_RESOURCE_NAME_NOT_FOUND (no such template),
// ERROR_INVALID_WINDOW_HANDLE (an owner that is no window), ERROR_CANNOT_FIND_WND_CLASS (a control's
// class is not registered), ERROR_INVALID_PARAMETER (no procedure). A WM_QUIT arriving meanwhile ends
// the dialog with 0 and is posted again for the program's own loop.
INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR name, HWND owner, DLGPROC procedure, LPARAM parameter);
// Ends the modal dialog with result (from its procedure or any thread); it is hidden at once and
// destroyed when its loop next runs. FALSE with ERROR_INVALID_WINDOW_HANDLE for a window that is not a
// running modal dialog.
BOOL EndDialog(HWND dialog, INT_PTR result);
// The dialog's control with that id, or null.
HWND GetDlgItem(HWND dialog, int id);

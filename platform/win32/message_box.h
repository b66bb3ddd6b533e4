// Message boxes. The machine has no user to read them: each box is recorded (owner, text, caption,
// style, the process and thread that asked) and answered at once with the next answer the rig or a
// test scripted (sim::desktop::answerNextMessageBox), else with the box's default button. An answer
// that is not one of the box's buttons counts as closing the box: IDCANCEL where there is a Cancel
// button, else the box's only or first button. The call does not pump messages meanwhile.
#pragma once

#include "platform/win32/window_types.h"

// Button sets (the low four bits of the style).
inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_OKCANCEL = 0x1;
inline constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
inline constexpr UINT MB_YESNOCANCEL = 0x3;
inline constexpr UINT MB_YESNO = 0x4;
inline constexpr UINT MB_RETRYCANCEL = 0x5;
inline constexpr UINT MB_TYPEMASK = 0xF;
// Icons (bits 4-7): recorded, not interpreted.
inline constexpr UINT MB_ICONERROR = 0x10;
inline constexpr UINT MB_ICONQUESTION = 0x20;
inline constexpr UINT MB_ICONWARNING = 0x30;
inline constexpr UINT MB_ICONINFORMATION = 0x40;
// The default button (bits 8-11): first, second or third of the set.
inline constexpr UINT MB_DEFBUTTON1 = 0x000;
inline constexpr UINT MB_DEFBUTTON2 = 0x100;
inline constexpr UINT MB_DEFBUTTON3 = 0x200;
inline constexpr UINT MB_DEFMASK = 0xF00;

// Answers of message boxes and dialogs (and the command ids of their buttons).
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// owner: null or a window. Answers the button chosen; 0 with ERROR_INVALID_WINDOW_HANDLE for an owner
// that is no window, ERROR_INVALID_PARAMETER for a button set outside the list above.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

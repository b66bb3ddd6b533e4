// Message boxes. There is no user at the screen: every box is recorded with its owner, text, caption
// and type, for the rig and tests to read (sim::desktop::takeMessageBoxes), and answered at once with
// the button a user would take to leave it (IDOK for MB_OK).
#pragma once

#include "platform/win32/window_types.h"

inline constexpr UINT MB_OK = 0x00000000;
inline constexpr int IDOK = 1;

// owner may be null; text and caption may be null (empty). Answers the button that closed the box.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

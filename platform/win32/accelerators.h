// Keyboard accelerators. The resource scripts of this system define no accelerator tables, so no image
// has one: loading a table always fails and translating leaves every message to the caller.
#pragma once

#include "platform/win32/window_types.h"

struct HACCEL_TAG;
using HACCEL = HACCEL_TAG*;

// Null with ERROR_RESOURCE_NAME_NOT_FOUND (there are no tables).
HACCEL LoadAcceleratorsW(HINSTANCE instance, LPCWSTR name);
// 0: the message was not translated (the caller translates and dispatches it); a table that is not
// null is no table (ERROR_INVALID_HANDLE).
int TranslateAcceleratorW(HWND window, HACCEL table, LPMSG message);

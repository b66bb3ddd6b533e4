// The panel's memory between runs: one registry key of the current user,
// HKEY_CURRENT_USER\<string-table entry 6>\v10 (Software\ORVANTIS\VESKA-2\v10), holding binary values
// only: "Mixer" and "PresetMixer" (a PanelSettings each, 312 bytes), "WinX" and "WinY" (the main
// window's top-left corner, i32 each) and "Revision" (u32, written as 0). No state is kept here; any
// thread may call these.
#pragma once

#include "platform/win32/windows.h"

// Reads the value into destination when it is stored as REG_BINARY with exactly size bytes: true.
// Otherwise (no key, no value, another type or size) copies size bytes of fallback into destination:
// false. destination is only written whole, so fallback and destination may be one record.
bool loadRegBinary(HINSTANCE instance, LPCWSTR valueName, const void* fallback, void* destination,
                   DWORD size);
// Stores size bytes as a REG_BINARY value, creating the key's path when it is missing. Failures pass
// silently (the next save tries again).
void saveRegBinary(HINSTANCE instance, LPCWSTR valueName, const void* data, DWORD size);

// Stores the window's top-left corner in screen coordinates as "WinX" and "WinY".
void saveWindowPosition(HINSTANCE instance, HWND window);
// Where the main window goes for a background of width x height: the stored "WinX" and "WinY", each
// replaced by the centred value on the primary screen when it lies beyond the screen's size less the
// background's (compared unsigned, so a negative coordinate is centred too).
POINT storedWindowPosition(HINSTANCE instance, int width, int height);

// Platform-internal: the window tree as other areas read it (GDI for painting and screenshots, the shell
// for broadcasts, sim::desktop for tests): what each window is, where it is in screen coordinates,
// whether it shows, and the order of siblings. Every call takes the desktop's lock for its own
// duration and hands out copies. Not for system code.
#pragma once

#include "platform/win32/window_types.h"

#include <string>
#include <vector>

namespace platform::win32::tree {

struct WindowFacts {
    HWND window = nullptr;
    HWND parent = nullptr; // a child's parent; null for a top-level window
    HWND owner = nullptr;  // a top-level window's owner
    std::u16string className;
    std::u16string text;
    RECT windowRect{}; // screen coordinates
    RECT clientRect{}; // screen coordinates
    DWORD style = 0;
    DWORD exStyle = 0;
    UINT classStyle = 0;
    HBRUSH classBackground = nullptr;
    LONG_PTR id = 0;
    bool visible = false; // WS_VISIBLE on the window itself
    bool shown = false;   // visible with every ancestor
    bool enabled = false;
    DWORD threadId = 0;
    ULONG processId = 0;
};

// False when window names no window.
bool FactsOf(HWND window, WindowFacts* facts);
// Top-level windows, and the children of parent, from the bottom of the z-order to the top (the order
// to paint in: a later window covers an earlier one).
std::vector<HWND> TopLevelWindows();
std::vector<HWND> ChildWindows(HWND parent);

} // namespace platform::win32::tree

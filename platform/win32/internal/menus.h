// Platform-internal: the machine's menus as the shell's other files and sim::desktop see them: what a
// menu holds, a user's choice on a window's menu bar, the answers of tracked popup menus, and the
// accounting. Not for system code.
#pragma once

#include "platform/win32/window_types.h"

#include <cstddef>
#include <string>
#include <vector>

namespace platform::win32::menus {

struct ItemFacts {
    UINT flags; // MF_ states and kind
    UINT id;    // command identifier (0 for separators and popups)
    std::u16string text;
    std::vector<ItemFacts> children; // a popup's items
};
// The menu's items; false for no menu.
bool Describe(HMENU menu, std::vector<ItemFacts>* items);

// The user chooses the command item id (enabled, not a popup or separator) on window's menu bar: posts
// WM_COMMAND to the window. False when the window has no menu bar or no such enabled item.
bool ChooseFromBar(HWND window, UINT id);

// The next popup menu tracked is answered with the command id (0 dismisses it); answers queue in order.
// A scripted command the popup has no enabled item for dismisses it.
void ScriptPopupChoice(UINT id);
std::size_t ScriptedPopupChoicesLeft();
struct Tracked {
    HMENU menu;
    HWND window;
    POINT at;
    UINT chosen; // 0: dismissed
};
std::vector<Tracked> TakeTracked();

// Menus alive (of the process with that id; 0: of every process).
std::size_t Live(ULONG processId);

// ---- for the shell's lifetime hooks --------------------------------------------------------------
void Reset();                        // machine boot and shutdown
void ProcessExited(ULONG processId); // destroys the process's menus

} // namespace platform::win32::menus

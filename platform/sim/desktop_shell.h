// The shell side of the simulated desktop, for the rig and tests: message boxes (message_boxes.h),
// modal dialogs, the end of the session, menus (what a window's menu bar holds, choosing its commands, the
// answers of popup menus), the notification area (its icons, clicking them, restarting it).
//
// Like the input calls of desktop.h, the calls that make a window do something wait until the
// receiving threads have handled it (the caller's own windows: served by the call itself).
#pragma once

#include "platform/kernel/io_types.h"
#include "platform/sim/desktop.h"
#include "platform/sim/message_boxes.h"
#include "platform/win32/window_types.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::desktop {

// ---- menus -----------------------------------------------------------------------------------------
struct MenuItem {
    std::string text; // UTF-8, as given ("&File", "Close &Window\tALT-F4")
    std::uint32_t id = 0;
    bool separator = false;
    bool popup = false;
    bool checked = false;
    bool grayed = false;         // MF_GRAYED
    bool disabled = false;       // MF_DISABLED
    std::vector<MenuItem> items; // a popup's
};
// The items of a window's menu bar (empty when it has none), or of any menu.
std::vector<MenuItem> menuBar(HWND window);
std::vector<MenuItem> menuItems(HMENU menu);
// The first command item with that id on the window's menu bar (depth first).
std::optional<MenuItem> menuBarItem(HWND window, std::uint32_t id);
// The user chooses the command on the window's menu bar: WM_COMMAND reaches the window and is handled
// before this answers (the caller's own window: served here). False when the bar has no enabled item
// with that id (a grayed popup on the way counts as disabled) or it was not handled in time.
bool chooseMenuItem(HWND window, std::uint32_t id);
// The next popup menu tracked (TrackPopupMenu) is answered with the command id; 0 dismisses it, as
// happens when nothing is queued. Several calls queue their answers in order.
void choosePopupItem(std::uint32_t id);
std::size_t unusedPopupChoices();
struct TrackedPopup {
    HMENU menu = nullptr;
    HWND window = nullptr;
    POINT at{}; // screen
    std::uint32_t chosen = 0;
};
std::vector<TrackedPopup> takeTrackedPopups();
// Menus alive, of the process or (null) of every process.
std::size_t liveMenus(PEPROCESS process = nullptr);

// ---- modal dialogs --------------------------------------------------------------------------------
struct Dialog {
    HWND window = nullptr;
    HWND owner = nullptr;
    std::uint32_t threadId = 0; // the thread whose DialogBoxParamW runs it
};
// The modal dialogs running, in the order they were opened.
std::vector<Dialog> dialogs();
// The user presses the dialog's button id: WM_COMMAND (id, BN_CLICKED, the control with that id or
// null) reaches the dialog and is handled before this answers. False when it is no running dialog or
// its thread did not handle it in time.
bool pressDialogButton(HWND dialog, int id);

// ---- the end of the session ---------------------------------------------------------------------------
// The user logs off (logoff) or shuts down: WM_QUERYENDSESSION, then WM_ENDSESSION, reach every
// top-level window as platform/win32/broadcasts.h describes, each handled before the next is asked.
// True when the session ended, false when a window cancelled it. Programs keep running either way.
bool endSession(bool logoff = false);

// ---- notification area -----------------------------------------------------------------------------
struct TrayIcon {
    HWND window = nullptr;
    std::uint32_t id = 0;
    std::uint32_t callbackMessage = 0; // 0 when it has none
    HICON icon = nullptr;
    std::string tip; // UTF-8
};
// The icons in the order they were added.
std::vector<TrayIcon> trayIcons();
// The user clicks the icon: its window receives the callback message with the button's down and up
// messages (a double click: down, up, double-click, up). False when there is no such icon, it has no
// callback message, or the window did not handle it in time.
bool clickTrayIcon(HWND window, std::uint32_t id, Button button = Button::Left);
bool doubleClickTrayIcon(HWND window, std::uint32_t id, Button button = Button::Left);
// The notification area restarts: every icon is forgotten and "TaskbarCreated" is posted to every
// top-level window; answers once they handled it (false when some did not in time).
bool restartShell();

} // namespace sim::desktop

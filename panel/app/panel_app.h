// PanelApp: the program-wide values of one running panel. Each start of audiopanel.exe (its own
// simulated process) makes one in wWinMain and hands it to its main window, so that a second start, or
// the ASIO driver's start of the panel, is a program of its own and never writes the first one's
// values. The window thread owns every field unless its comment says otherwise.
#pragma once

#include "platform/win32/windows.h"

#include <cstdint>

class CPanelState;

inline constexpr int kPanelTextUnits = 100; // the title, tooltip and class name buffers

struct PanelApp {
    HINSTANCE instance = nullptr;            // the program's module, for its resources
    WCHAR windowTitle[kPanelTextUnits] = {}; // the main window's title (without " Disable")
    WCHAR trayTip[kPanelTextUnits] = {};     // the tray icon's tooltip, set once at start
    WCHAR className[kPanelTextUnits] = {};   // "VESKA-2 Class"
    int useFactoryDefaults = 0;              // started with "/default"; cleared by the first load
    HWND mainWnd = nullptr;                  // recorded at WM_CREATE
    HWND createdWnd = nullptr;               // what CreateWindowExW answered
    UINT taskbarCreatedMsg = 0;              // "TaskbarCreated"; 0 until WM_CREATE
    HBITMAP background = nullptr;            // "IDB_BAK_REV_A", owned by the control library's cache
    int alwaysOnTop = 0;                     // not saved
    NOTIFYICONDATAW trayIcon = {};           // filled once by initTrayIcon

    CPanelState* panelState = nullptr; // the central state; null after destroyPanelState
    int deviceOpen = 0;                // connect succeeded and no removal since

    // The fader events' throttle: one in four drag events is applied.
    int faderEventCount = 0;
    // The status poll's last shown meter values (playback left, right, capture left, right); kept
    // across disconnects.
    int shownPeaks[4] = {};
    // Format changes noted since the program started (never reset).
    std::uint32_t formatChanges = 0;
};

// Copies text into a buffer of kPanelTextUnits units, cut to 99 units and terminated.
void copyPanelText(WCHAR (&buffer)[kPanelTextUnits], const WCHAR* text);
// The title followed by " Disable", as the window shows it while no device is connected; cut to 99
// units.
void formatDisabledTitle(WCHAR (&buffer)[kPanelTextUnits], const WCHAR* title);

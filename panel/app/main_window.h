// The panel's main window: a hidden captioned pop-up of class "VESKA-2 Class" with menu 119, showing the
// background picture with the two channel strips on it. It stays resident while the panel runs; a
// click on the tray icon or WM_PANEL_SHOW (a second start of the panel, the ASIO driver) shows it, and
// File "Close Window", "Exit" and the close command hide it again. Only WM_CLOSE from outside, or the
// end of the session, ends the program.
//
// The window's PanelApp comes with CreateWindowExW's parameter and is kept in GWLP_USERDATA. Everything
// here runs on the window thread.
#pragma once

#include "panel/app/panel_app.h"
#include "platform/win32/windows.h"

// Registers the main window class; the class atom, 0 on failure.
ATOM registerMainClass(PanelApp& app);
// Creates the main window (its WM_CREATE starts the central state) and hides it: false when it could not
// be created. The show mode is not used: the panel always starts hidden.
bool createMainWindow(PanelApp& app, int showMode);
LRESULT CALLBACK mainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Fills the tray icon's record and removes an icon an earlier run left behind.
void initTrayIcon(PanelApp& app, HWND window);
// Creation-time start of the central state: connect, and with the device, the tray icon.
void PanelINIT(PanelApp& app, HWND window);
// Saves the window position and releases the central state (which disconnects).
void destroyPanelState(PanelApp& app, HWND window);
const WCHAR* getPanelTitle(const PanelApp& app);

// The PanelApp of a main window (null for another window).
PanelApp* panelAppOf(HWND window);

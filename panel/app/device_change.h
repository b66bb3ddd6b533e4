// The panel following the device coming and going, and the machine's sleep and resume.
//
// The main window is registered for arrivals and removals of usbdriver's control interfaces. An arrival
// connects the central state (a further interface while connected keeps the open link) and brings the
// title, the HID channel, the check marks, the driver event watches and the tray icon up to date. A
// removal disconnects only when the interface the panel's link uses no longer answers (another
// device's interface going leaves the panel as it is); the device's release work is done then if it
// has not been (the window position and "Mixer" saved), the title shows " Disable", the strips and the
// tray icon go, and whatever other device remains is connected again.
//
// Power: before a sleep the window position is saved; after an automatic resume the stored settings
// are read again and everything is resent. Window thread.
#pragma once

#include "panel/app/panel_app.h"
#include "platform/win32/windows.h"

// Registers the main window for the interfaces of interfaceClass: whether it succeeded.
bool registerPanelDeviceNotification(PanelApp& app, HWND window, const GUID& interfaceClass);
void unregisterPanelDeviceNotification(PanelApp& app);
// WM_DEVICECHANGE: acts on interface records of GUID_DEVINTERFACE_CONTROL only. Answers 0.
LRESULT onPanelDeviceChange(PanelApp& app, HWND window, WPARAM event, LPARAM record);
// WM_POWERBROADCAST, only while connected. Answers 0: a sleep is never refused.
LRESULT onPanelPowerBroadcast(PanelApp& app, HWND window, WPARAM event);

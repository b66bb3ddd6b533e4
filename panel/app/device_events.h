// The panel's two driver event watches and the work of the device's release.
//
// While connected the panel keeps two events registered with usbdriver, each watched by a thread of its
// own: the input-lost event (request 3/7), which the driver keeps but never signals, and the
// device-release event (3/16), which the driver signals once when its device core shuts down, after it
// has saved its configuration and withdrawn the panel's status view.
//
// A watching thread touches none of the panel's state: on the release event it only posts
// WM_PANEL_DEVICE_RELEASE to the main window, whose thread does the release work (onDeviceReleaseRequest)
// between its polls and commands, so that the status view and the settings have one user. Each thread
// waits for its event and a stop event of its own; stopping withdraws the registration, sets the stop
// event and waits for the thread to end before both handles are closed, so a thread never runs its
// action on the way out and nothing is left open. A watch that runs is not started again.
//
// Everything but the thread bodies runs on the window thread.
#pragma once

#include "panel/app/panel_app.h"
#include "platform/win32/windows.h"

// Private message: the device-release event was signalled. wParam: the number of the watch's start.
inline constexpr UINT WM_PANEL_DEVICE_RELEASE = WM_USER + 6;

// Start a watch while a device is open: the running thread, or null when the device is closed or the
// event, the thread or the registration could not be made (whatever was made is undone).
HANDLE startInputLostThread(PanelApp& app);
HANDLE startDeviceReleaseThread(PanelApp& app);
// Stop a running watch: whether the driver accepted the withdrawal (false when none ran).
bool stopInputLostThread(PanelApp& app);
bool stopDeviceReleaseThread(PanelApp& app);

// WM_PANEL_DEVICE_RELEASE: the release work when the message comes from the running watch.
void onDeviceReleaseMessage(PanelApp& app, HWND window, WPARAM generation);
// The release work, while connected: save the window position and the current settings as "Mixer",
// then give the status view back (usbdriver has withdrawn it already).
void onDeviceReleaseRequest(PanelApp& app, HWND window);

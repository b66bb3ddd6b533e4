// What the main window does with its menu commands, the strip controls' notifications and its timers.
// Every change is made in the current settings copy, brought to the driver and the device with
// CPanelState::applyAndCommit, and saved as "Mixer". While no device is open, commands and fader events
// change nothing. Everything runs on the window thread.
#pragma once

#include "panel/app/panel_app.h"
#include "platform/win32/windows.h"

// WM_COMMAND of every identifier the window procedure does not handle itself. Answers 0.
LRESULT onPanelCommand(PanelApp& app, HWND window, WPARAM wParam, LPARAM lParam);
// WM_VSCROLL from a fader: its positions into the strip's settings, applied at once after a key, a
// release or a wheel turn, and on one in four drag events; saved on every event.
void onPanelVScroll(PanelApp& app, HWND window, WPARAM wParam, HWND control);
// WM_HSCROLL: nothing to do.
void onPanelHScroll(PanelApp& app, HWND window, WPARAM wParam, HWND control);
void onPanelTimer(PanelApp& app, HWND window, UINT_PTR timer);

// The fader's positions: left in the signed low word, right in the signed high word.
void getFaderPos(HWND fader, LONG* left, LONG* right);

// The menu's check marks, each group from its value: wheel step (also handed to the controls), latency
// (asked of the driver), buffer number (from the status view), sample rate, mix-all. refreshMenuChecks
// runs them in that order.
void refreshMenuChecks(PanelApp& app, HWND window);
void checkWheelStepMenu(PanelApp& app, HWND window);
void checkLatencyMenu(PanelApp& app, HWND window);
void checkBufferNumberMenu(PanelApp& app, HWND window);
void checkSampleRateMenu(PanelApp& app, HWND window);
void checkMixAllMenu(PanelApp& app, HWND window);

// The menu commands that act before the settings groups of onPanelCommand (panel_commands.h) are read:
// the File menu's Windows sound settings, factory settings and preset, and the commands no menu item
// carries (mix-all, routing, one-shot request, resend). Then the Latency group, which the driver may
// refuse. Window thread, only while a device is open.
#pragma once

#include "panel/app/panel_app.h"
#include "platform/win32/windows.h"

// The first stage of every command: the File menu and the commands without an item. Nothing for others.
void runMenuCommand(PanelApp& app, HWND window, WORD command);
// A Latency item: the size to the driver (request 3/4, not forced); a refusal is shown, and the check
// marks follow the size the driver then has. Nothing for other commands.
void chooseLatency(PanelApp& app, HWND window, WORD command);

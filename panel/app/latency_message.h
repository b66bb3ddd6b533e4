// The panel's own message box: a buffer-size change usbdriver refused (it refuses one while a stream
// runs), naming the kind of client that streams. Window thread.
#pragma once

#include "platform/win32/windows.h"

class CDriverLink;

// Asks the driver for the active stream kind (request 3/10) and shows "<kind> is running ! Please
// *STOP* and *CLOSE* it and then try again" (the instruction alone when none is named), captioned
// "Warning : Latency change failed !", with the main window as owner: one OK button, a question mark.
// Whether it was closed with OK.
bool showLatencyChangeFailed(HWND mainWindow, CDriverLink* link);

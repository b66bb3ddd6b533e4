// Platform-internal: the modal dialogs running on the machine (dialogs.cpp), for the sim API. Not for
// system code.
#pragma once

#include "platform/win32/window_types.h"

#include <vector>

namespace platform::win32::dialogs {

struct Running {
    HWND dialog;
    HWND owner;
    DWORD threadId; // the thread serving its loop
};
// In the order they were opened.
std::vector<Running> All();

} // namespace platform::win32::dialogs

// Platform-internal: the record of the message boxes shown, for the sim API (platform/sim/message_boxes.h).
// Not for system code.
#pragma once

#include "platform/win32/window_types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform::win32 {

struct MessageBoxRecord {
    std::uint32_t processId; // of the thread that showed it
    HWND owner;
    std::string text;    // UTF-8
    std::string caption; // UTF-8
    UINT type;
    int answer;
};
// The boxes shown since the last call, oldest first.
std::vector<MessageBoxRecord> TakeMessageBoxes();

} // namespace platform::win32

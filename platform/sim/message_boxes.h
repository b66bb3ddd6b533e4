// The message boxes programs showed, for the rig and tests (each was answered at once; see
// platform/win32/message_box.h).
#pragma once

#include "platform/win32/window_types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim::desktop {

struct MessageBox {
    std::uint32_t processId;
    HWND owner;
    std::string text;    // UTF-8
    std::string caption; // UTF-8
    std::uint32_t type;
    int answer;
};
// The boxes shown since the last call, oldest first.
std::vector<MessageBox> takeMessageBoxes();

} // namespace sim::desktop

// The message boxes programs showed, for the rig and tests (platform/win32/message_box.h): what each
// said, and the answers the user gives.
#pragma once

#include "platform/win32/window_types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::desktop {

struct MessageBox {
    HWND owner = nullptr;
    std::string text;       // UTF-8
    std::string caption;    // UTF-8
    std::uint32_t type = 0; // the style it was shown with (MB_...)
    std::uint32_t processId = 0;
    std::uint32_t threadId = 0;
    int answer = 0; // the button it was closed with
};
// Every box shown since boot (or since the last take), in order.
std::vector<MessageBox> messageBoxes();
std::vector<MessageBox> takeMessageBoxes();
// The next box shown is closed with answer (IDOK, IDCANCEL, ...); several calls queue their answers
// for the boxes in order. An answer the box has no button for closes it (its Cancel, else its first
// button).
void answerNextMessageBox(int answer);
std::size_t unusedMessageBoxAnswers();
// What boxes answer when nothing is queued: 0 (after boot) presses each box's default button.
void setDefaultMessageBoxAnswer(int answer);

} // namespace sim::desktop

// Platform-internal: the message boxes of the machine as sim::desktop reads and answers them. Every box
// shown since boot is kept in order. Not for system code.
#pragma once

#include "platform/win32/window_types.h"

#include <string>
#include <vector>

namespace platform::win32::boxes {

struct Shown {
    HWND owner;
    std::u16string text;
    std::u16string caption;
    UINT style;
    ULONG processId;
    DWORD threadId;
    int answer;
};

std::vector<Shown> All();
// All() and forgets them.
std::vector<Shown> Take();
// The next box shown takes the first scripted answer (in the order scripted).
void Script(int answer);
// Scripted answers not yet taken.
std::size_t ScriptedLeft();
// What a box answers when nothing is scripted: 0 for its default button, else that answer (closing it
// when it is not one of the box's buttons).
void SetDefaultAnswer(int answer);

} // namespace platform::win32::boxes

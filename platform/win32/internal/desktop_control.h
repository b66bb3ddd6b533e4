// Platform-internal: what sim::desktop drives the desktop with: input events as the devices would
// produce them, the desktop's settings, whether queues are idle, the next timer deadline and the
// accounting. Not for system code.
#pragma once

#include "platform/win32/window_types.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace platform::win32::control {

struct Modifiers {
    bool shift = false;
    bool control = false;
};

enum class Button { Left, Right, Middle };

// Each event answers the window whose queue received its message (null when none did: no window
// there, a disabled one, a frame or title bar). Coordinates are on the screen.
HWND MouseMove(POINT screen, Modifiers modifiers);
HWND MouseButton(Button button, bool down, Modifiers modifiers); // at the cursor
HWND MouseWheel(int delta, Modifiers modifiers);                 // to the focus window
// Shift, Ctrl and Alt (VK_SHIFT, VK_CONTROL, VK_MENU) change the modifier state the other keys see.
HWND Key(UINT virtualKey, bool down);

// The window an event at the point would reach without capture (null: none).
HWND WindowAt(POINT screen);

// The user switches to window's top-level window, or (null) to a program without windows on this
// desktop: the keyboard focus leaves ours. *previous: the window that was active. False (nothing
// changed) when window is not a shown window.
bool SwitchTo(HWND window, HWND* previous);

void SetScreenSize(int width, int height);
void SetDoubleClickTime(UINT milliseconds);

// True when window belongs to the calling thread's queue.
bool IsCallersWindow(HWND window);
// The process (id) of the window's queue, 0 for none.
ULONG ProcessOf(HWND window);
// Waits up to realTimeout until the process (processId 0: every process) is idle: each of its own
// threads is blocked in a wait that only machine time can end (or has ended), and each queue's thread
// waits for messages with nothing to take, or for an answer with nothing sent to it (the calling
// thread's own queue is not looked at). False when it did not come to that.
bool WaitIdle(ULONG processId, std::chrono::milliseconds realTimeout);
// The WM_TIMER messages of the timer (window, id) taken from its queue since the machine booted.
std::uint64_t TimerMessages(HWND window, UINT_PTR id);
// The earliest timer deadline of the process's queues (0: every queue), in clock ticks; UINT64_MAX
// for none.
std::uint64_t NextTimerDue(ULONG processId);

struct Counts {
    std::size_t windows;
    std::size_t classes;
    std::size_t queues;
    std::size_t timers;
};
Counts Count();

} // namespace platform::win32::control

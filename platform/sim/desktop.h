// The simulated desktop, for the rig and tests: the windows of every process with their classes, texts,
// rectangles and visibility; a user's mouse and keyboard at a window's client coordinates; the
// desktop's settings; and running the programs' GUI threads until they are idle, with the machine
// clock moved on between.
//
// Input goes through the desktop as a device's would: an event at a point reaches whatever window is
// there (or holds the capture), not necessarily the window named. Each input call waits until the
// receiving thread has handled what it caused (a window of the calling thread's own queue is served
// by the call itself) and answers false when that did not happen within the real-time limit.
//
// Idle: a process is idle when each of its threads is blocked in a wait that only machine time can end
// (or has ended), and each GUI thread waits for messages with nothing to take (no message sent, posted
// or input, no quit, nothing to repaint on a shown window, no timer due at the clock's time) or waits
// for an answer with nothing sent to it.
#pragma once

#include "platform/kernel/io_types.h"
#include "platform/win32/window_types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::desktop {

struct Window {
    HWND handle = nullptr;
    HWND parent = nullptr; // a child's parent
    HWND owner = nullptr;  // a top-level window's owner
    std::string className; // UTF-8
    std::string text;      // UTF-8
    RECT windowRect{};     // screen coordinates
    RECT clientRect{};     // screen coordinates
    bool visible = false;  // WS_VISIBLE on the window itself
    bool shown = false;    // visible with every ancestor
    bool enabled = false;
    bool topmost = false;
    std::uint32_t style = 0;
    std::uint32_t exStyle = 0;
    std::int64_t id = 0; // a child's identifier
    std::uint32_t processId = 0;
    std::uint32_t threadId = 0;
};

// Every window: top-level windows front to back, each followed by its descendants (front to back).
std::vector<Window> windows();
std::optional<Window> window(HWND handle);
// The first window in that order of the class (letters compared without regard to case), of process
// when given; null when there is none.
HWND find(const std::string& className, PEPROCESS process = nullptr);

// ---- input ---------------------------------------------------------------------------------------
enum class Button { Left, Right, Middle };
struct Keys {
    bool shift = false;
    bool control = false;
    bool alt = false; // keys only
};

// (x, y) are client coordinates of window; the pointer moves there first (a WM_MOUSEMOVE).
bool moveTo(HWND window, int x, int y, Keys keys = {});
bool press(HWND window, int x, int y, Button button = Button::Left, Keys keys = {});
bool release(HWND window, int x, int y, Button button = Button::Left, Keys keys = {});
bool click(HWND window, int x, int y, Button button = Button::Left, Keys keys = {});
// Two clicks at the same place and machine time.
bool doubleClick(HWND window, int x, int y, Button button = Button::Left);
// Press at from, steps moves along the line to to, release there.
bool drag(HWND window, POINT from, POINT to, int steps = 4, Button button = Button::Left, Keys keys = {});
// Moves the pointer to (x, y), then turns the wheel by notches (positive: away from the user); the
// wheel's messages go to the focus window.
bool scroll(HWND window, int x, int y, int notches, Keys keys = {});
// A key pressed and released (Shift, Ctrl and Alt held around it as keys asks), to the focus window.
bool key(std::uint32_t virtualKey, Keys keys = {});
// Types text key by key: letters, digits, space, "\r", "\t" and "\b"; false at the first other
// character (nothing more is typed).
bool type(const std::string& text);

// ---- state and settings --------------------------------------------------------------------------
HWND foreground();
// The user switches to window's top-level window (activated, it takes the focus), or (null) to
// another program: none of the desktop's windows is then active or has the focus. Settles as input
// does; false when window is not a shown window or the threads did not settle.
bool setForeground(HWND window);
HWND focus();
HWND capture();
POINT cursor();
void setScreenSize(int width, int height);
void setDoubleClickTime(std::uint32_t milliseconds);

// ---- idle and time -------------------------------------------------------------------------------
// Waits up to realTimeoutMs until process (null: every process) is idle; the calling thread's own
// message queue does not count.
bool waitIdle(PEPROCESS process = nullptr, std::uint32_t realTimeoutMs = 10000);
// Test clock: moves the clock on by ms, stopping at each window timer deadline of process (null:
// every process) on the way to wait until its GUI threads are idle again; also waits before the
// first step. False when they did not become idle.
bool advance(std::uint64_t ms, PEPROCESS process = nullptr, std::uint32_t realTimeoutMs = 10000);

// How many WM_TIMER messages of the timer (window, id) its thread has taken from its queue since the
// machine booted; the count goes on across a kill and a re-arm and outlives the window.
std::uint64_t timerMessages(HWND window, std::uintptr_t id);

struct Live {
    std::size_t windows;
    std::size_t classes; // registered
    std::size_t queues;  // of threads alive
    std::size_t timers;
};
Live live();

} // namespace sim::desktop

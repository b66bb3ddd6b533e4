// sim::desktop (contract in desktop.h), a front over the windowing layer's internal headers.
#include "platform/sim/desktop.h"
#include "platform/kernel/internal/machine_clock.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/sim/desktop_settle.h"
#include "platform/sim/process.h"
#include "platform/win32/input.h"
#include "platform/win32/internal/desktop_control.h"
#include "platform/win32/internal/window_tree.h"
#include "platform/win32/message_queue.h"
#include "platform/win32/window.h"
#include "platform/win32/window_messages.h"

#include <algorithm>
#include <chrono>

namespace sim::desktop {
namespace {

namespace control = platform::win32::control;
namespace tree = platform::win32::tree;
using detail::Settle;

// Upper-cases ASCII letters only; other bytes, including those of UTF-8 sequences, stay as they
// are. text is a copy, so the caller's string is not changed.
std::string Folded(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

Window Describe(const tree::WindowFacts& f) {
    Window w;
    w.handle = f.window;
    w.parent = f.parent;
    w.owner = f.owner;
    w.className = platform::utf16::ToUtf8(f.className.c_str());
    w.text = platform::utf16::ToUtf8(f.text.c_str());
    w.windowRect = f.windowRect;
    w.clientRect = f.clientRect;
    w.visible = f.visible;
    w.shown = f.shown;
    w.enabled = f.enabled;
    w.topmost = (f.exStyle & WS_EX_TOPMOST) != 0;
    w.style = f.style;
    w.exStyle = f.exStyle;
    w.id = f.id;
    w.processId = f.processId;
    w.threadId = f.threadId;
    return w;
}

// Walks siblings in reverse, because the lists run bottom to top, and adds each window before
// recursing into its children. With top-level windows {A, B} and B's children {c, d}, the result
// is B, d, c, A. A window that has gone is skipped along with its subtree.
void Collect(const std::vector<HWND>& bottomToTop, std::vector<Window>* out) {
    for (auto it = bottomToTop.rbegin(); it != bottomToTop.rend(); ++it) {
        tree::WindowFacts facts;
        if (!tree::FactsOf(*it, &facts))
            continue; // destroyed meanwhile
        out->push_back(Describe(facts));
        Collect(tree::ChildWindows(*it), out);
    }
}

// 0 stands for every process: find tests for it, and waitIdle and advance pass it on.
std::uint32_t ProcessId(PEPROCESS process) {
    return process != nullptr ? sim::process::id(process) : 0;
}

control::Modifiers ModifiersOf(Keys keys) {
    return control::Modifiers{keys.shift, keys.control};
}

// The screen point of a window's client coordinates; false for no window.
bool ScreenPoint(HWND window, int x, int y, POINT* screen) {
    tree::WindowFacts facts;
    if (!tree::FactsOf(window, &facts))
        return false;
    *screen = POINT{facts.clientRect.left + x, facts.clientRect.top + y};
    return true;
}

bool MoveTo(POINT screen, Keys keys) {
    return Settle(control::MouseMove(screen, ModifiersOf(keys)));
}

// Carries no position: the button acts where the pointer is, so callers must move it first.
bool Press(control::Button button, bool down, Keys keys) {
    return Settle(control::MouseButton(button, down, ModifiersOf(keys)));
}

control::Button ControlButton(sim::desktop::Button b) {
    switch (b) {
    case sim::desktop::Button::Right:
        return control::Button::Right;
    case sim::desktop::Button::Middle:
        return control::Button::Middle;
    default:
        return control::Button::Left;
    }
}

bool KeyStroke(std::uint32_t virtualKey, bool down) {
    return Settle(control::Key(virtualKey, down));
}

// The key (and Shift) that types c, or 0.
std::uint32_t KeyFor(char c, bool* shift) {
    *shift = c >= 'A' && c <= 'Z';
    // Virtual-key codes of letters and digits equal their upper-case ASCII codes, so 'a' and 'A'
    // both give 0x41 and differ only in shift.
    if (c >= 'a' && c <= 'z')
        return static_cast<std::uint32_t>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return static_cast<std::uint32_t>(c);
    switch (c) {
    case ' ':
        return VK_SPACE;
    case '\r':
        return VK_RETURN;
    case '\t':
        return VK_TAB;
    case '\b':
        return VK_BACK;
    default:
        return 0;
    }
}

} // namespace

namespace detail {

constexpr auto kSettleLimit = std::chrono::milliseconds(10000);

// Makes input synchronous: takes the window an event went to and returns once the event has been
// dealt with or the time limit has passed. Null means there is no window to wait for, which counts
// as success.
bool Settle(HWND delivered) {
    if (delivered == nullptr)
        return true;
    // The calling thread cannot wait for itself to handle a message, so it empties its own queue
    // here, stopping at WM_QUIT.
    if (control::IsCallersWindow(delivered)) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE) && m.message != WM_QUIT) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
        return true;
    }
    return control::WaitIdle(control::ProcessOf(delivered), kSettleLimit);
}

} // namespace detail

std::vector<Window> windows() {
    std::vector<Window> out;
    Collect(tree::TopLevelWindows(), &out);
    return out;
}

std::optional<Window> window(HWND handle) {
    tree::WindowFacts facts;
    if (!tree::FactsOf(handle, &facts))
        return std::nullopt;
    return Describe(facts);
}

HWND find(const std::string& className, PEPROCESS process) {
    const std::string folded = Folded(className);
    const std::uint32_t pid = ProcessId(process);
    for (const Window& w : windows())
        if (Folded(w.className) == folded && (pid == 0 || w.processId == pid))
            return w.handle;
    return nullptr;
}

bool moveTo(HWND window, int x, int y, Keys keys) {
    POINT p;
    return ScreenPoint(window, x, y, &p) && MoveTo(p, keys);
}

bool press(HWND window, int x, int y, sim::desktop::Button button, Keys keys) {
    return moveTo(window, x, y, keys) && Press(ControlButton(button), true, keys);
}

bool release(HWND window, int x, int y, sim::desktop::Button button, Keys keys) {
    return moveTo(window, x, y, keys) && Press(ControlButton(button), false, keys);
}

bool click(HWND window, int x, int y, sim::desktop::Button button, Keys keys) {
    POINT p;
    // The screen point is worked out once, so the release lands where the press did even if the
    // press moved the window. Each && ends the sequence at the first step that did not settle.
    return ScreenPoint(window, x, y, &p) && MoveTo(p, keys) && Press(ControlButton(button), true, keys) &&
           Press(ControlButton(button), false, keys);
}

bool doubleClick(HWND window, int x, int y, sim::desktop::Button button) {
    POINT p;
    return ScreenPoint(window, x, y, &p) && MoveTo(p, {}) && Press(ControlButton(button), true, {}) &&
           Press(ControlButton(button), false, {}) && Press(ControlButton(button), true, {}) &&
           Press(ControlButton(button), false, {});
}

bool drag(HWND window, POINT from, POINT to, int steps, sim::desktop::Button button, Keys keys) {
    POINT start;
    POINT end;
    // Both ends are taken before the press: the window may move or change once the drag begins.
    if (!ScreenPoint(window, from.x, from.y, &start) || !ScreenPoint(window, to.x, to.y, &end))
        return false;
    if (!MoveTo(start, keys) || !Press(ControlButton(button), true, keys))
        return false;
    // At least one step: with zero the loop would not run and the button would be released at
    // start instead of end.
    steps = std::max(1, steps);
    for (int i = 1; i <= steps; ++i) {
        // Multiplying before dividing keeps the fraction from being lost early: from x 10 to 20 in
        // 4 steps gives 12, 15, 17 and 20, and the last step lands exactly on end.
        const POINT p{start.x + (end.x - start.x) * i / steps, start.y + (end.y - start.y) * i / steps};
        if (!MoveTo(p, keys))
            return false;
    }
    return Press(ControlButton(button), false, keys);
}

bool scroll(HWND window, int x, int y, int notches, Keys keys) {
    POINT p;
    return ScreenPoint(window, x, y, &p) && MoveTo(p, keys) &&
           Settle(control::MouseWheel(notches * WHEEL_DELTA, ModifiersOf(keys)));
}

bool key(std::uint32_t virtualKey, Keys keys) {
    const std::uint32_t held[] = {VK_SHIFT, VK_CONTROL, VK_MENU};
    const bool hold[] = {keys.shift, keys.control, keys.alt};
    bool ok = true;
    // Modifiers go down in the order Shift, Ctrl, Alt and come up in reverse, around the key
    // itself. After a failed stroke, ok short-circuits the remaining presses.
    for (int i = 0; i < 3; ++i)
        if (hold[i])
            ok = ok && KeyStroke(held[i], true);
    ok = ok && KeyStroke(virtualKey, true) && KeyStroke(virtualKey, false);
    // KeyStroke stands left of && so that it runs even when ok is already false; the other order
    // would skip the release and leave a modifier held.
    for (int i = 2; i >= 0; --i)
        if (hold[i])
            ok = KeyStroke(held[i], false) && ok; // released whatever happened before
    return ok;
}

bool type(const std::string& text) {
    for (char c : text) {
        bool shift = false;
        const std::uint32_t vk = KeyFor(c, &shift);
        // Each character is a complete stroke with its own Shift: "AB" presses and releases Shift
        // twice. Characters before a failing one stay typed.
        if (vk == 0 || !key(vk, Keys{shift, false, false}))
            return false;
    }
    return true;
}

HWND foreground() {
    return GetForegroundWindow();
}

bool setForeground(HWND window) {
    HWND previous = nullptr;
    // The new window's activation takes the focus from the old one: its thread settles first.
    return control::SwitchTo(window, &previous) && Settle(window) && Settle(previous);
}

HWND focus() {
    return GetFocus();
}

HWND capture() {
    return GetCapture();
}

POINT cursor() {
    POINT p{};
    GetCursorPos(&p);
    return p;
}

void setScreenSize(int width, int height) {
    control::SetScreenSize(width, height);
}

void setDoubleClickTime(std::uint32_t milliseconds) {
    control::SetDoubleClickTime(milliseconds);
}

bool waitIdle(PEPROCESS process, std::uint32_t realTimeoutMs) {
    return control::WaitIdle(ProcessId(process), std::chrono::milliseconds(realTimeoutMs));
}

bool advance(std::uint64_t ms, PEPROCESS process, std::uint32_t realTimeoutMs) {
    namespace clock = platform::clock;
    // Pending work is finished first, so that timers it sets are known before the first step is
    // chosen. The time limit applies to each wait separately, so the whole call can take longer.
    if (!waitIdle(process, realTimeoutMs))
        return false;
    while (ms > 0) {
        // Up to the next timer deadline (at least one millisecond), then let the threads run dry.
        const std::uint64_t due = control::NextTimerDue(ProcessId(process));
        const std::uint64_t now = clock::Now();
        // Rounded up so that the step reaches the deadline: a timer due in 2.3 ms gives 3. A
        // deadline that is not ahead gives 1, which keeps the loop moving.
        const std::uint64_t toDue = due > now ? (due - now + clock::kTicksPerMs - 1) / clock::kTicksPerMs : 1;
        // Capped at the time still asked for: with ms at 2, a toDue of 3 becomes 2. ms is at least
        // 1 here, so clamp's bounds are in order.
        const std::uint64_t step = std::clamp<std::uint64_t>(toDue, 1, ms);
        clock::Advance(step);
        ms -= step;
        // Handlers that run during this wait may set or kill timers, so the next pass asks for the
        // deadline again. On failure the clock stays at the point reached.
        if (!waitIdle(process, realTimeoutMs))
            return false;
    }
    return true;
}

std::uint64_t timerMessages(HWND window, std::uintptr_t id) {
    return control::TimerMessages(window, id);
}

Live live() {
    const control::Counts c = control::Count();
    return Live{c.windows, c.classes, c.queues, c.timers};
}

} // namespace sim::desktop

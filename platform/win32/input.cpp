// Input: the focus, the capture, activation and the cursor, and the mouse and keyboard events the
// desktop turns into messages (hit testing, capture, client coordinates, key-state flags, double
// clicks), with the screen and double-click settings sim::desktop sets.
#include "platform/win32/input.h"
#include "platform/win32/internal/desktop_control.h"
#include "platform/win32/internal/desktop_state.h"
#include "platform/win32/last_error.h"
#include "platform/win32/rect.h"
#include "platform/win32/window.h"
#include "platform/win32/window_classes.h"
#include "platform/win32/window_layout.h"
#include "platform/win32/window_messages.h"

#include <cstdlib>
#include <utility>

namespace platform::win32::desktop {
namespace {

// Turns simulated mouse and keyboard events into posted messages and keeps the shared focus,
// capture and active window. A mouse event updates the desktop state, picks a target through
// MouseTarget and is queued by PostMouse; wheel and key events go to the focus window, or to the
// active one without it. State changes happen under Lock(), while Notify and Activate are called
// after it is released, because window procedures may call back into these functions. MoveFocus
// and Activate do the shared work for the public calls and the control functions.
constexpr LPARAM kKeyAltHeld = LPARAM(1) << 29;
constexpr LPARAM kKeyWasDown = LPARAM(1) << 30;
constexpr LPARAM kKeyReleased = LPARAM(1) << 31;

// The deepest shown window under the point in siblings (front to back); *frame is set when the point
// lies on that window's frame or title bar.
Window* HitIn(const std::vector<Window*>& siblings, POINT p, bool* frame) {
    // The first shown sibling containing the point ends the search, even when it is disabled, so
    // windows behind it are not considered. Children are tried only inside the client area, so a
    // part of a child that sticks out of its parent is not hit.
    for (Window* w : siblings) {
        if ((w->style & WS_VISIBLE) == 0)
            continue;
        const RECT r = ScreenRect(*w);
        if (!PtInRect(&r, p))
            continue;
        const RECT client = ClientRectInScreen(*w);
        if (!PtInRect(&client, p)) {
            *frame = true;
            return w;
        }
        if (Window* child = HitIn(w->children, p, frame))
            return child;
        return w;
    }
    return nullptr;
}

// A disabled ancestor counts too, so disabling a dialog also blocks mouse input to its controls.
bool Disabled(const Window* w) {
    for (; w != nullptr; w = w->parent)
        if ((w->style & WS_DISABLED) != 0)
            return true;
    return false;
}

// The window that takes input at the point: the hit window when it is enabled and the point is in its
// client area. *hit receives the window under the point either way.
Window* InputWindowAt(POINT p, Window** hit) {
    bool frame = false;
    Window* w = HitIn(State().topLevel, p, &frame);
    *hit = w;
    return w != nullptr && !frame && !Disabled(w) ? w : nullptr;
}

// Shift and Control count when either the event's modifiers or the tracked keyboard state has
// them. Button flags come from d.buttons, which MouseButton updates first: a left press with Shift
// carries 0x0005, its release 0x0004.
WPARAM KeyFlags(const Desktop& d, control::Modifiers m) {
    return d.buttons | (m.shift || d.shiftDown ? MK_SHIFT : 0) |
           (m.control || d.controlDown ? MK_CONTROL : 0);
}

// Each coordinate keeps its low 16 bits, x in the low word. Negative values, which occur under
// capture, survive as signed words: (-5, 10) packs to 0x000AFFFB.
LPARAM Packed(POINT p) {
    return MAKELPARAM(static_cast<std::uint32_t>(p.x), static_cast<std::uint32_t>(p.y));
}

// Queues a mouse message for target at the cursor, in target's client coordinates.
HWND PostMouse(Window* target, UINT message, WPARAM flags) {
    // Lock() must be held and d.cursorPos already current, as the position is taken from there.
    // The result is null when Post does not accept the message.
    Desktop& d = State();
    const RECT client = ClientRectInScreen(*target);
    const POINT at{d.cursorPos.x - client.left, d.cursorPos.y - client.top};
    const MSG m{target->handle, message, flags, Packed(at), MessageTime(), d.cursorPos};
    return Post(*target->queue, m, true) ? target->handle : nullptr;
}

// The mouse's target: the capture holder, else the window that takes input under the cursor.
Window* MouseTarget(Window** hit) {
    Desktop& d = State();
    *hit = nullptr;
    // A capture handle that no longer names a window falls through to the hit test. With a live
    // capture *hit stays null, since no hit test is made.
    if (d.capture != nullptr)
        if (Window* w = Find(d.capture))
            return w;
    return InputWindowAt(d.cursorPos, hit);
}

// Only the down message is stored, because the window messages of a button are consecutive: down +
// 1 is the release and down + 2 the double click.
struct ButtonCodes {
    WPARAM flag;
    UINT down;
};

ButtonCodes CodesOf(control::Button b) {
    switch (b) {
    case control::Button::Right:
        return {MK_RBUTTON, WM_RBUTTONDOWN};
    case control::Button::Middle:
        return {MK_MBUTTON, WM_MBUTTONDOWN};
    default:
        return {MK_LBUTTON, WM_LBUTTONDOWN};
    }
}

// A press: WM_xBUTTONDOWN, or WM_xBUTTONDBLCLK when it completes a double click on a CS_DBLCLKS window.
UINT PressMessage(Window* target, UINT down) {
    // Call once per press, since it rewrites d.lastPress. The distance is measured from the
    // earlier press, half the metric each way: a width of 4 allows 2 pixels left or right.
    Desktop& d = State();
    const std::uint64_t now = MessageTime();
    const LastPress& last = d.lastPress;
    const bool near = std::abs(d.cursorPos.x - last.at.x) <= GetSystemMetrics(SM_CXDOUBLECLK) / 2 &&
                      std::abs(d.cursorPos.y - last.at.y) <= GetSystemMetrics(SM_CYDOUBLECLK) / 2;
    const bool second =
        last.window == target->handle && last.button == down && now - last.timeMs <= d.doubleClickMs && near;
    // On a class without CS_DBLCLKS the press is recorded as an ordinary one, and the plain down
    // message is returned.
    if (second && (target->cls->style & CS_DBLCLKS) != 0) {
        d.lastPress = LastPress{}; // a third press starts over
        return down + 2;           // WM_xBUTTONDBLCLK
    }
    d.lastPress = LastPress{target->handle, down, now, d.cursorPos};
    return down;
}

} // namespace

// A window that is gone, or already has the focus, ends the call with nothing sent. The new focus
// is stored before either message goes out, so a handler that asks for the focus sees the new
// window.
void MoveFocus(HWND window) {
    HWND old = nullptr;
    HWND root = nullptr;
    {
        std::lock_guard lock(Lock());
        Desktop& d = State();
        Window* w = window != nullptr ? Find(window) : nullptr;
        if (d.focus == window || (window != nullptr && w == nullptr))
            return;
        old = d.focus;
        d.focus = window;
        // Only noted here; the activation follows the focus messages, once the lock is free.
        if (w != nullptr && d.active != Root(w)->handle)
            root = Root(w)->handle;
    }
    if (old != nullptr)
        Notify(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(window), 0);
    if (window != nullptr)
        Notify(window, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
    if (root != nullptr)
        Activate(root);
}

// A child stands for its top-level window, and a hidden top-level window leaves everything
// unchanged. Null leaves no window active. The order is fixed: the loser hears WA_INACTIVE before
// the winner gets how, and each message names the other window in lParam.
void Activate(HWND window, WORD how) {
    HWND old = nullptr;
    HWND active = nullptr;
    {
        std::lock_guard lock(Lock());
        Desktop& d = State();
        if (window != nullptr) {
            Window* w = Find(window);
            if (w == nullptr || !Shown(*Root(w)))
                return;
            active = Root(w)->handle;
        }
        if (d.active == active)
            return;
        old = d.active;
        d.active = active;
    }
    if (old != nullptr)
        Notify(old, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(active));
    if (active != nullptr)
        Notify(active, WM_ACTIVATE, how, reinterpret_cast<LPARAM>(old));
}

} // namespace platform::win32::desktop

namespace platform::win32::control {

using namespace desktop;

// The window is checked here because Activate gives no result. *previous is written only on
// success.
bool SwitchTo(HWND window, HWND* previous) {
    {
        std::lock_guard lock(Lock());
        Desktop& d = State();
        if (window != nullptr) {
            Window* w = Find(window);
            if (w == nullptr || !Shown(*Root(w)))
                return false;
        }
        *previous = d.active;
    }
    // Switching to nothing takes the focus away before the active window is told it is inactive.
    if (window == nullptr)
        MoveFocus(nullptr);
    Activate(window);
    return true;
}

HWND MouseMove(POINT screen, Modifiers modifiers) {
    std::lock_guard lock(Lock());
    Desktop& d = State();
    // Stored before the target is chosen, since both the hit test and the message read the cursor
    // from the state.
    d.cursorPos = screen;
    Window* hit = nullptr;
    Window* target = MouseTarget(&hit);
    return target != nullptr ? PostMouse(target, WM_MOUSEMOVE, KeyFlags(d, modifiers)) : nullptr;
}

// The event has no position of its own; it happens wherever the last MouseMove left the cursor.
HWND MouseButton(Button button, bool down, Modifiers modifiers) {
    const ButtonCodes codes = CodesOf(button);
    HWND activate = nullptr;
    HWND delivered = nullptr;
    {
        std::lock_guard lock(Lock());
        Desktop& d = State();
        Window* hit = nullptr;
        Window* target = MouseTarget(&hit);
        if (down) {
            d.buttons |= codes.flag;
            // The hit window is preferred because it is set even when it takes no input, so a
            // press on a title bar or a disabled window still activates its top-level window while
            // delivering nothing. Under capture a press activates nothing.
            Window* under = hit != nullptr ? hit : target;
            if (under != nullptr && d.capture == nullptr && d.active != Root(under)->handle)
                activate = Root(under)->handle;
        } else {
            d.buttons &= ~codes.flag;
        }
        if (target != nullptr) {
            // Releases leave d.lastPress alone, so the release between two presses does not break
            // a double click.
            const UINT message = down ? PressMessage(target, codes.down) : codes.down + 1; // WM_xBUTTONUP
            delivered = PostMouse(target, message, KeyFlags(d, modifiers));
        }
    }
    // The activation's messages are sent ahead of the press in the queue (sent before input).
    if (activate != nullptr)
        Activate(activate, WA_CLICKACTIVE);
    return delivered;
}

HWND MouseWheel(int delta, Modifiers modifiers) {
    std::lock_guard lock(Lock());
    Desktop& d = State();
    Window* target = d.focus != nullptr ? Find(d.focus) : nullptr;
    // Also used when the focus handle no longer finds a window.
    if (target == nullptr && d.active != nullptr)
        target = Find(d.active);
    if (target == nullptr)
        return nullptr;
    // The delta fills the high word as a signed 16-bit value: -120 with Control held gives
    // 0xFF880008.
    const WPARAM wParam = MAKEWPARAM(static_cast<std::uint32_t>(KeyFlags(d, modifiers)),
                                     static_cast<std::uint32_t>(static_cast<std::int16_t>(delta)));
    const MSG m{target->handle, WM_MOUSEWHEEL, wParam, Packed(d.cursorPos), MessageTime(), d.cursorPos};
    return Post(*target->queue, m, true) ? target->handle : nullptr;
}

HWND Key(UINT virtualKey, bool down) {
    std::lock_guard lock(Lock());
    Desktop& d = State();
    // The mask keeps the index into d.keyDown within 0 to 255. Key state is recorded even when no
    // window receives the message.
    const UINT key = virtualKey & 0xFF;
    if (key == VK_SHIFT)
        d.shiftDown = down;
    else if (key == VK_CONTROL)
        d.controlDown = down;
    else if (key == VK_MENU)
        d.altDown = down;
    // The second test covers the release of Alt itself: d.altDown is already false by then, yet
    // the message must still be WM_SYSKEYUP.
    const bool alt = d.altDown || key == VK_MENU;
    // Read before being overwritten; a repeated down then shows the key as held already.
    const bool wasDown = d.keyDown[key];
    d.keyDown[key] = down;
    Window* target = d.focus != nullptr ? Find(d.focus) : nullptr;
    bool system = alt;
    if (target == nullptr && d.active != nullptr) {
        target = Find(d.active);
        system = true;
    }
    if (target == nullptr)
        return nullptr;
    const UINT message = system ? (down ? WM_SYSKEYDOWN : WM_SYSKEYUP) : (down ? WM_KEYDOWN : WM_KEYUP);
    // The low bits hold a repeat count of 1. Releasing a held letter while Alt is down gives
    // 0xE0000001; releasing Alt itself gives 0xC0000001, as the Alt bit follows d.altDown.
    const LPARAM lParam =
        1 | (d.altDown ? kKeyAltHeld : 0) | (wasDown ? kKeyWasDown : 0) | (down ? 0 : kKeyReleased);
    const MSG m{target->handle, message, key, lParam, MessageTime(), d.cursorPos};
    return Post(*target->queue, m, true) ? target->handle : nullptr;
}

HWND WindowAt(POINT screen) {
    // Asks the hit test alone and ignores the capture, so the answer can differ from where a mouse
    // event would go.
    std::lock_guard lock(Lock());
    Window* hit = nullptr;
    Window* w = InputWindowAt(screen, &hit);
    return w != nullptr ? w->handle : nullptr;
}

void SetScreenSize(int width, int height) {
    std::lock_guard lock(Lock());
    State().screenWidth = width;
    State().screenHeight = height;
}

void SetDoubleClickTime(UINT milliseconds) {
    std::lock_guard lock(Lock());
    State().doubleClickMs = milliseconds;
}

} // namespace platform::win32::control

using namespace platform::win32::desktop;

HWND SetFocus(HWND window) {
    HWND previous = nullptr;
    {
        std::lock_guard lock(Lock());
        // Checked here because MoveFocus returns silently for an unknown window and could not
        // report the error.
        if (window != nullptr && Find(window) == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        previous = State().focus;
    }
    MoveFocus(window);
    return previous;
}

HWND GetFocus() {
    std::lock_guard lock(Lock());
    return State().focus;
}

// A null window works as a release. Setting the capture again to its present holder sends no
// message.
HWND SetCapture(HWND window) {
    HWND previous = nullptr;
    {
        std::lock_guard lock(Lock());
        if (window != nullptr && Find(window) == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        previous = State().capture;
        State().capture = window;
    }
    if (previous != nullptr && previous != window)
        Notify(previous, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(window));
    return previous;
}

BOOL ReleaseCapture() {
    HWND previous = nullptr;
    {
        std::lock_guard lock(Lock());
        previous = State().capture;
        State().capture = nullptr;
    }
    // Succeeds even when nothing held the capture; only the notification is skipped.
    if (previous != nullptr)
        Notify(previous, WM_CAPTURECHANGED, 0, 0);
    return TRUE;
}

HWND GetCapture() {
    std::lock_guard lock(Lock());
    return State().capture;
}

BOOL SetForegroundWindow(HWND window) {
    {
        std::lock_guard lock(Lock());
        Window* w = Find(window);
        // Tested before Activate, which would ignore a hidden window without telling the caller.
        // The keyboard focus is not moved.
        if (w == nullptr || !Shown(*Root(w)))
            return FALSE;
    }
    Activate(window);
    return TRUE;
}

HWND GetForegroundWindow() {
    std::lock_guard lock(Lock());
    return State().active;
}

HWND SetActiveWindow(HWND window) {
    // Read before the change and returned even when Activate refuses the window, so the result
    // does not tell whether activation took place.
    HWND previous = GetActiveWindow();
    Activate(window);
    return previous;
}

HWND GetActiveWindow() {
    std::lock_guard lock(Lock());
    return State().active;
}

HCURSOR SetCursor(HCURSOR cursor) {
    std::lock_guard lock(Lock());
    // After the swap the parameter holds the former cursor, which is returned.
    std::swap(State().cursor, cursor);
    return cursor;
}

HCURSOR GetCursor() {
    std::lock_guard lock(Lock());
    return State().cursor;
}

BOOL GetCursorPos(LPPOINT point) {
    if (point == nullptr)
        return FALSE;
    std::lock_guard lock(Lock());
    *point = State().cursorPos;
    return TRUE;
}

UINT GetDoubleClickTime() {
    std::lock_guard lock(Lock());
    return State().doubleClickMs;
}

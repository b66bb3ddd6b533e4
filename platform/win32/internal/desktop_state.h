// Platform-internal: the desktop of the simulated machine as the windowing files of platform/win32 keep
// it (classes, windows, message queues, timers, input state). One desktop per machine, made at boot and
// torn down at shutdown. Not for system code; the seams other areas use are window_painting.h,
// window_shell.h and desktop_control.h beside this header.
//
// Locking. One mutex, Lock(), guards every record below. It is held only for bookkeeping: never while a
// window or timer procedure runs, while a thread waits, or while another area is called (the only call
// made under it are dispatcher::Signal, which takes no lock, and PsGetCurrentProcess, whose lock is never
// held while this one is taken). The machine clock's thread never takes it:
// it reads the queue slots' atomics and signals their wake events.
//
// Lifetimes. Records are shared_ptr-owned: the desktop's tables hold windows, classes and queues while
// they are alive; a thread holds its own queues (thread-local) until it ends; a procedure call in
// progress holds its window. A destroyed window is unlinked at once and marked dead; its record goes
// when the last holder lets go. Tree links (parent, owner, children) are plain pointers, valid while
// the window is in the table.
#pragma once

#include "platform/kernel/ke.h"
#include "platform/win32/internal/window_shell.h"
#include "platform/win32/window_types.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using TIMERPROC = void (*)(HWND window, UINT message, UINT_PTR id, DWORD timeMs);

namespace platform::win32::desktop {

std::mutex& Lock();
// Notified under Lock() when a queue starts waiting, dies, or a queue-less sender's message is
// answered; sim::desktop's idle waits and queue-less senders wait on it.
std::condition_variable& Changed();

// ---- queue slots: what the clock may touch -------------------------------------------------------
// A fixed table, so that the clock reads it without a lock and a late signal can only wake a thread
// that then finds nothing (a slot is reused only after its queue record is gone).
inline constexpr std::size_t kMaxQueues = 1024;

struct QueueSlot {
    QueueSlot();            // the wake event is made once and only reset when the slot is taken again
    DISPATCHER_HEADER wake; // synchronization event: the queue's thread has something to do
    std::atomic<std::uint64_t> timerDue; // clock ticks of the queue's earliest timer; kNoDeadline: none
};
QueueSlot& Slot(std::size_t index);
// Slots ever handed out (the clock scans [0, SlotsInUse())).
std::size_t SlotsInUse();

// ---- records -------------------------------------------------------------------------------------
struct WindowClass {
    ATOM atom = 0;
    std::u16string name;
    ULONG processId = 0;
    HINSTANCE instance = nullptr;
    UINT style = 0;
    WNDPROC proc = nullptr;
    int clsExtraBytes = 0;
    int wndExtraBytes = 0;
    HICON icon = nullptr;
    HICON iconSm = nullptr;
    HCURSOR cursor = nullptr;
    HBRUSH background = nullptr;
    LPCWSTR menuName = nullptr; // an integer resource, or menuNameText's characters
    std::u16string menuNameText;
    std::vector<BYTE> extra;
    int windows = 0; // alive
};

struct Timer {
    HWND window; // null: a thread timer
    UINT_PTR id;
    UINT periodMs;
    std::uint64_t due; // clock ticks
    TIMERPROC proc;
};

struct TimerFiring {
    HWND window;
    UINT_PTR id;
    TIMERPROC proc;
};

struct Queue;

struct SentMessage {
    enum class State { Queued, Running, Answered };
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    std::shared_ptr<Queue> replyTo;    // a sender with a queue, woken through its slot; else null
    bool awaited = false;              // someone waits for the answer (false: a notification)
    std::vector<unsigned char> record; // a system send's own copy of what lParam points to
    State state = State::Queued;
    LRESULT result = 0;
};

// What a message wait takes: window null (all), HWND(-1) (thread messages only) or a window and its
// descendants; first..last (0..0 all).
struct Filter {
    HWND window = nullptr;
    UINT first = 0;
    UINT last = 0;
};

enum class Blocked { No, ForMessages, ForAnswer };

struct Queue {
    DWORD threadId = 0;
    ULONG processId = 0;
    std::size_t slot = 0;
    std::uint64_t generation = 0; // the desktop's, when the queue was made
    bool dead = false;            // its thread ended, its process exited or the machine shut down
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::deque<MSG> posted;
    std::deque<MSG> input;
    bool quit = false;
    int quitCode = 0;
    std::vector<Timer> timers;
    std::deque<TimerFiring> firings; // due, not yet handed out (one per timer)
    TimerFiring handedOut{};         // the last WM_TIMER handed out, for DispatchMessageW's check
    UINT_PTR nextThreadTimerId = 1;
    Blocked blocked = Blocked::No;
    Filter filter; // of the message wait in progress
    ~Queue();      // gives the slot back
};

struct Window {
    HWND handle = nullptr;
    std::shared_ptr<WindowClass> cls;
    std::shared_ptr<Queue> queue;
    DWORD style = 0;
    DWORD exStyle = 0;
    Window* parent = nullptr;      // WS_CHILD windows
    Window* owner = nullptr;       // top-level windows
    std::vector<Window*> children; // front to back
    RECT rect{};                   // the parent's client coordinates; screen for a top-level window
    std::u16string text;
    LONG_PTR userData = 0;
    LONG_PTR id = 0;
    WNDPROC proc = nullptr;
    HINSTANCE instance = nullptr;
    HMENU menu = nullptr;
    std::vector<BYTE> extra;
    bool destroying = false; // DestroyWindow is sending its messages
    bool dead = false;       // unlinked; the handle names nothing
    // Painting state (window_update.cpp) and GDI's pixels (window_painting.h).
    RECT update{}; // client coordinates; empty: nothing to repaint
    bool erase = false;
    std::shared_ptr<void> pixels;
};

struct LastPress {
    HWND window = nullptr;
    UINT button = 0; // WM_xBUTTONDOWN of the press
    std::uint64_t timeMs = 0;
    POINT at{};
};

struct Desktop {
    std::uint64_t generation = 0; // moves on at every boot
    bool booted = false;
    std::map<HWND, std::shared_ptr<Window>> windows;
    std::vector<Window*> topLevel; // front to back; the topmost band first
    std::vector<std::shared_ptr<WindowClass>> classes;
    std::vector<std::shared_ptr<Queue>> queues; // alive
    std::set<ULONG> exitedProcesses;            // since boot: they get no queue any more
    std::map<std::u16string, ATOM> atoms;       // folded text -> atom
    // WM_TIMER messages taken from the queues since boot, by window (null: a thread timer) and id.
    std::map<std::pair<HWND, UINT_PTR>, std::uint64_t> timerMessages;
    std::uint64_t nextHandle = 0;
    // Input.
    HWND focus = nullptr;
    HWND capture = nullptr;
    HWND active = nullptr;
    HCURSOR cursor = nullptr;
    POINT cursorPos{};
    WPARAM buttons = 0; // MK_LBUTTON | MK_RBUTTON | MK_MBUTTON held
    bool shiftDown = false;
    bool controlDown = false;
    bool altDown = false;
    std::array<bool, 256> keyDown{}; // by virtual key
    LastPress lastPress;
    // Settings.
    int screenWidth = 1920;
    int screenHeight = 1080;
    UINT doubleClickMs = 500;
};

// Everything below: Lock() held.
Desktop& State();

// ---- lookups and helpers (desktop.cpp) -----------------------------------------------------------
Window* Find(HWND window);
std::shared_ptr<Window> Share(const Window* window);
// The calling thread's queue in its current process; made when create is true and the process is a
// live user process or the system process. Null when there is none (or the process exited).
std::shared_ptr<Queue> CurrentQueue(bool create);
// The current process's id.
ULONG CurrentProcessId();
bool IsSystemProcessCurrent();
// Wakes the queue's thread (any thread may).
void Wake(const Queue& queue);
// Folded (upper-case ASCII) text, for names compared without regard to case.
std::u16string Fold(std::u16string_view text);
// The atom of a text, added when missing; 0 when the atoms are exhausted.
ATOM AtomFor(std::u16string_view text);
// Unlinks window and its descendants and the windows they own without a message to any procedure:
// their timers and queued messages go, the focus, capture and activation they held are cleared. The
// records go to *gone, for ReleaseGone once the lock is released.
using GoneWindows = std::vector<std::shared_ptr<Window>>;
void ForgetWindow(Window* window, GoneWindows* gone);
// Lock not held: tells the shell hook and drops the records (and GDI's pixels with them).
void ReleaseGone(GoneWindows& gone);
// Marks the queue dead, answers the messages sent to it with 0 and wakes its thread.
void KillQueue(Queue& queue);
// A call that may wait is made at PASSIVE_LEVEL; else the verifier is told (and false answered).
bool AtPassiveLevel(const char* call);
// The time of a queued message (machine ms).
DWORD MessageTime();
// Copies text into a caller's buffer of units (truncated, terminated); answers the units copied.
int CopyText(std::u16string_view text, LPWSTR buffer, int units);

// ---- classes (window_classes.cpp) ----------------------------------------------------------------
// The class CreateWindowExW uses for a name or atom in process pid: a local class of the instance, else
// a global one. Null when there is none.
std::shared_ptr<WindowClass> FindClass(ULONG pid, LPCWSTR name, HINSTANCE instance);

// ---- geometry (window_layout.cpp) ----------------------------------------------------------------
RECT ScreenRect(const Window& window);
RECT ClientRectInScreen(const Window& window);
// Client size (0-based rectangle).
RECT ClientRect(const Window& window);
bool Shown(const Window& window);                                // WS_VISIBLE on it and every ancestor
Window* Root(Window* window);                                    // the top-level window of the tree
bool IsDescendant(const Window* ancestor, const Window* window); // window itself counts
// Links a new window into its parent's children (or the top-level list) at the front of its band.
void LinkFront(Window* window);
void Unlink(Window* window);

// ---- update areas (window_update.cpp) ------------------------------------------------------------
// Adds area (client coordinates; null: the whole client area) to the window's update area and wakes its
// thread when the window is shown.
void Invalidate(Window& window, const RECT* area, bool erase);
// The window and its visible descendants, wholly, with erasing.
void InvalidateShownTree(Window& window);
bool NeedsPaint(const Window& window); // a shown window with a non-empty update area

// ---- input (input.cpp; lock not held) ------------------------------------------------------------
// Moves the focus (null: nobody) with WM_KILLFOCUS and WM_SETFOCUS; no messages when nothing changes.
void MoveFocus(HWND window);
// Makes the window's top-level window active and foreground (null: none) with WM_ACTIVATE to both
// sides (how: WA_ACTIVE or WA_CLICKACTIVE); a hidden window is not activated.
void Activate(HWND window, WORD how = 1); // WA_ACTIVE

// ---- queue (message_queue.cpp) -------------------------------------------------------------------
// True when the queue has something a wait with filter would take (answerOnly: a sent message only).
// Moves the timers that fell due into the queue's firings.
bool HasWork(Queue& queue, const Filter& filter, bool answerOnly);
// The platform wait of a queue's thread with nothing to do (lock not held): a user-mode wait, which the
// process's idle check sees. False when it ended because the process exited.
bool WaitForQueue(const Queue& queue);
// Queues a posted or input message for the window's thread. FALSE (with the last error) when the
// window's queue is gone or full.
bool Post(Queue& queue, const MSG& message, bool input);

// ---- sending (message_send.cpp) ------------------------------------------------------------------
// Runs the oldest message sent to queue (the caller's own) with the lock released meanwhile; false
// when there was none.
bool ServeOneSent(std::unique_lock<std::mutex>& lock, Queue& queue);
// Answers a sent message and wakes whoever waits for it.
void Answer(SentMessage& sent, LRESULT result);

// ---- timers (window_timers.cpp) ------------------------------------------------------------------
void CollectDueTimers(Queue& queue, std::uint64_t now);
// Publishes the queue's earliest timer to its slot for the clock.
void PublishTimerDue(Queue& queue);
void ForgetTimersOf(Queue& queue, HWND window);

// ---- procedures (no lock held) -------------------------------------------------------------------
// Calls the window's procedure on the calling thread (the window's own).
LRESULT CallProcedure(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam, LPARAM lParam);
// A send. A queue-less sender (a thread of no user process without a queue) waits at most timeoutMs of
// machine time (and as long in real time). Then, when its lParam record was copied (record not null:
// recordBytes are copied and lParam becomes the copy's address), it goes and the message is still
// delivered; otherwise a message that has not begun to run is taken back and one that runs is waited
// for.
struct SendRequest {
    HWND window = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    const void* record = nullptr;
    std::size_t recordBytes = 0;
    DWORD timeoutMs = shell::kSystemSendTimeoutMs;
    bool fromSystem = false; // wait as a queue-less sender even when the thread has a queue
};
// *answered (may be null) is false when the window was gone or the sender gave up (answer 0).
LRESULT Send(const SendRequest& request, bool* answered = nullptr);
LRESULT Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// SendNotifyMessageW's: the procedure at once on the window's own thread, else queued without a wait.
bool Notify(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

} // namespace platform::win32::desktop

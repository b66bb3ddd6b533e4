// Message queues: posting, the retrieval order, the message wait, translation and dispatch, the quit
// flag and registered message numbers.
//
// Model. A queue's messages sit in its record under the desktop's lock: sent ones (served first), posted
// ones, input, the quit flag; WM_PAINT and WM_TIMER are not stored but made when nothing else is there,
// from the windows' update areas and the timers that fell due. A thread with nothing to take blocks on
// its slot's wake event (a user-mode platform wait: the idle check sees it, the process's exit ends it);
// whoever gives it something signals that event after adding it, so no wake-up is lost.
#include "platform/win32/message_queue.h"
#include "platform/kernel/internal/dispatcher.h"
#include "platform/kernel/internal/machine_clock.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/win32/input.h"
#include "platform/win32/internal/desktop_state.h"
#include "platform/win32/internal/status_errors.h"
#include "platform/win32/last_error.h"
#include "platform/win32/window.h"
#include "platform/win32/window_messages.h"
#include "platform/win32/window_timers.h"

#include <algorithm>

namespace platform::win32::desktop {
namespace {

// Holds back, orders and hands out the messages of each thread's queue. Retrieve is the core of
// GetMessageW and PeekMessageW: it serves sent messages, asks Take for the next match and, if
// allowed, blocks in WaitForQueue and starts over. Post is the way in for posted messages,
// including the characters TranslateMessage makes, while PostQuitMessage only sets a flag that
// Take turns into WM_QUIT. Queues, windows and cursor state are shared and read under the
// desktop's lock, which is let go before a thread sleeps or DispatchMessageW calls a procedure.
constexpr std::size_t kQueueQuota = 10000; // posted and input messages a queue holds at most
const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));

// Only a pair of zeros means no bound. With first 0x100 and last 0 nothing matches, since no
// number is both at least 0x100 and at most 0.
bool InRange(const Filter& f, UINT message) {
    return (f.first == 0 && f.last == 0) || (message >= f.first && message <= f.last);
}

// The special value is tested before any lookup because it is no window's handle. For a real
// window filter both handles are looked up anew on each call, so a message matches only while both
// windows can be found; thread messages, whose window is null, never do.
bool ForWindow(const Filter& f, HWND window) {
    if (f.window == nullptr)
        return true;
    if (f.window == kThreadMessagesOnly)
        return window == nullptr;
    const Window* w = window != nullptr ? Find(window) : nullptr;
    const Window* top = Find(f.window);
    return w != nullptr && top != nullptr && IsDescendant(top, w);
}

bool Matches(const Filter& f, const MSG& m) {
    return ForWindow(f, m.hwnd) && InRange(f, m.message);
}

bool IsMouseButtonOrMove(UINT message) {
    return message >= WM_MOUSEMOVE && message <= WM_MBUTTONDBLCLK;
}

// The first window of the queue (parents before children, front to back) that needs painting.
Window* FirstToPaint(std::vector<Window*>& siblings, const Queue& q, const Filter& f) {
    for (Window* w : siblings) {
        // Skipping a hidden window also skips its children, so a visible child of a hidden parent
        // gets no WM_PAINT.
        if ((w->style & WS_VISIBLE) == 0)
            continue;
        // The queue is tested window by window and the search still goes down into windows of
        // other queues, because a child may belong to a different thread than its parent.
        if (w->queue.get() == &q && NeedsPaint(*w) && ForWindow(f, w->handle))
            return w;
        if (Window* child = FirstToPaint(w->children, q, f))
            return child;
    }
    return nullptr;
}

// Stamps the time and cursor position of this moment. For WM_PAINT, WM_TIMER and WM_QUIT that is
// the moment of retrieval, for PostMessageW the moment of posting.
MSG Made(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return MSG{window, message, wParam, lParam, MessageTime(), State().cursorPos};
}

// The next message a wait with filter takes, in the queue's order; removed when remove is set.
// *cursorTarget receives the window a removed mouse message must send WM_SETCURSOR to first.
bool Take(Queue& q, const Filter& f, bool remove, MSG* out, std::shared_ptr<Window>* cursorTarget) {
    // Takes the first match, not the front entry; messages the filter rejects stay in place and
    // keep their order.
    auto posted = std::find_if(q.posted.begin(), q.posted.end(), [&](const MSG& m) { return Matches(f, m); });
    if (posted != q.posted.end()) {
        *out = *posted;
        if (remove)
            q.posted.erase(posted);
        return true;
    }
    auto input = std::find_if(q.input.begin(), q.input.end(), [&](const MSG& m) { return Matches(f, m); });
    if (input != q.input.end()) {
        *out = *input;
        if (remove) {
            q.input.erase(input);
            // Only a message really removed asks for WM_SETCURSOR, so peeking at it repeatedly
            // does not send that again. While its window holds the capture none is sent. The
            // shared reference keeps the window object alive once the caller gives up the lock.
            if (IsMouseButtonOrMove(out->message) && out->hwnd != State().capture)
                if (Window* w = Find(out->hwnd))
                    *cursorTarget = Share(w);
        }
        return true;
    }
    // Tested without the filter, so even a narrow one receives WM_QUIT. A peek that does not
    // remove leaves the flag set and will find it again.
    if (q.quit) {
        *out = Made(nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0);
        if (remove)
            q.quit = false;
        return true;
    }
    // Nothing is taken off here, even with remove set: WM_PAINT is made again on each call for as
    // long as NeedsPaint holds for the window. A window that never clears its update area
    // therefore keeps WM_TIMER from being reached, unless the filter leaves WM_PAINT out.
    if (InRange(f, WM_PAINT)) {
        if (Window* w = FirstToPaint(State().topLevel, q, f)) {
            *out = Made(w->handle, WM_PAINT, 0, 0);
            return true;
        }
    }
    if (!InRange(f, WM_TIMER))
        return false;
    CollectDueTimers(q, clock::Now());
    auto firing = std::find_if(q.firings.begin(), q.firings.end(),
                               [&](const TimerFiring& t) { return ForWindow(f, t.window); });
    if (firing == q.firings.end())
        return false;
    *out = Made(firing->window, WM_TIMER, firing->id, reinterpret_cast<LPARAM>(firing->proc));
    if (remove) {
        // Remembers the firing so that DispatchMessageW still recognises its procedure if the
        // timer is no longer in the queue's list by then.
        q.handedOut = *firing;
        ++State().timerMessages[{firing->window, firing->id}];
        q.firings.erase(firing);
        PublishTimerDue(q);
    }
    return true;
}

// Keeps apart the outcomes the two callers report differently: Quit is FALSE for GetMessageW but
// TRUE for PeekMessageW, and Nothing arises only when not waiting.
enum class Retrieved { Message, Quit, Nothing, BadFilter };

// GetMessageW and PeekMessageW.
Retrieved Retrieve(MSG* out, HWND window, UINT first, UINT last, bool remove, bool wait) {
    const Filter filter{window, first, last};
    std::unique_lock lock(Lock());
    std::shared_ptr<Queue> q = CurrentQueue(true);
    // A filter window must belong to the calling thread's own queue. Without this check a wait on
    // another thread's window could never be satisfied by its messages.
    if (q != nullptr && window != nullptr && window != kThreadMessagesOnly) {
        const Window* w = Find(window);
        if (w == nullptr || w->queue != q)
            return Retrieved::BadFilter;
    }
    for (;;) {
        // Tested on every pass, since the queue may have died while the lock was released for a
        // wait.
        if (q == nullptr || q->dead) {
            *out = Made(nullptr, WM_QUIT, 0, 0);
            return Retrieved::Quit;
        }
        // Starting over after each one drains all sent messages before Take looks at anything
        // else.
        if (ServeOneSent(lock, *q))
            continue;
        std::shared_ptr<Window> cursorTarget;
        if (Take(*q, filter, remove, out, &cursorTarget)) {
            // Send runs after the lock is released, because the window's procedure may itself make
            // calls that take it. WM_SETCURSOR is thus handled before the caller sees the mouse
            // message.
            lock.unlock();
            if (cursorTarget != nullptr)
                Send(cursorTarget->handle, WM_SETCURSOR, reinterpret_cast<WPARAM>(cursorTarget->handle),
                     MAKELPARAM(HTCLIENT, out->message));
            return out->message == WM_QUIT ? Retrieved::Quit : Retrieved::Message;
        }
        if (!wait)
            return Retrieved::Nothing;
        // The blocked state and the filter are set together before the lock is released, so
        // whoever takes the lock next sees a consistent picture of what this thread waits for.
        // Changed is notified for those waiting on that state.
        q->blocked = Blocked::ForMessages;
        q->filter = filter;
        PublishTimerDue(*q);
        Changed().notify_all();
        lock.unlock();
        const bool processAlive = WaitForQueue(*q);
        lock.lock();
        q->blocked = Blocked::No;
        if (!processAlive) {
            *out = Made(nullptr, WM_QUIT, 0, 0);
            return Retrieved::Quit;
        }
    }
}

// The character a key types, or 0.
char16_t CharacterOf(UINT key, bool shift) {
    // Letter and digit key codes equal their ASCII capitals and digits, so 'A' (0x41) without
    // shift becomes 0x41 - 0x41 + 0x61, 'a'. Shift has no effect on digits.
    if (key >= 'A' && key <= 'Z')
        return static_cast<char16_t>(shift ? key : key - 'A' + 'a');
    if (key >= '0' && key <= '9')
        return static_cast<char16_t>(key);
    switch (key) {
    case VK_SPACE:
        return u' ';
    case VK_RETURN:
        return u'\r';
    case VK_BACK:
        return u'\b';
    case VK_TAB:
        return u'\t';
    case VK_ESCAPE:
        return 0x1B;
    default:
        return 0;
    }
}

} // namespace

// Must be called without the desktop's lock, or no other thread could add the message being waited
// for. True only says that the process lives on, not that a message is there: the callers here
// loop and look again.
bool WaitForQueue(const Queue& q) {
    DISPATCHER_HEADER* wake = &Slot(q.slot).wake;
    return dispatcher::WaitUser(&wake, 1, false, dispatcher::kNoDeadline) != dispatcher::kWaitProcessExited;
}

// Sent messages count whatever the filter says, and with answerOnly nothing else does. The rest is
// tried through Take without removal, so the order and filter rules match a real retrieval, though
// due timers are still collected on the way.
bool HasWork(Queue& q, const Filter& filter, bool answerOnly) {
    if (!q.sent.empty())
        return true;
    if (answerOnly)
        return false;
    MSG ignored{};
    std::shared_ptr<Window> none;
    return Take(q, filter, false, &ignored, &none);
}

bool Post(Queue& q, const MSG& message, bool input) {
    if (q.dead) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    // Only the newest input entry is replaced, and only for the same window: move, move, button,
    // move leaves move, button, move. Replacing does not grow the queue, so it needs no quota
    // check, and no wake as the entry was already waiting.
    if (input && message.message == WM_MOUSEMOVE && !q.input.empty() &&
        q.input.back().message == WM_MOUSEMOVE && q.input.back().hwnd == message.hwnd) {
        q.input.back() = message; // moves not yet taken add up to the last one
        return true;
    }
    // Posted and input messages share one limit: with 9999 held one more is accepted, with 10000
    // it is refused.
    if (q.posted.size() + q.input.size() >= kQueueQuota) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return false;
    }
    (input ? q.input : q.posted).push_back(message);
    Wake(q);
    return true;
}

} // namespace platform::win32::desktop

using namespace platform::win32::desktop;

BOOL GetMessageW(LPMSG message, HWND window, UINT first, UINT last) {
    if (message == nullptr || !AtPassiveLevel("GetMessageW")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    // The result has three values, so a loop that tests only for non-zero also runs on -1. The
    // default case stands for BadFilter, since a waiting Retrieve does not return Nothing.
    switch (Retrieve(message, window, first, last, true, true)) {
    case Retrieved::Message:
        return TRUE;
    case Retrieved::Quit:
        return FALSE;
    default:
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
}

BOOL PeekMessageW(LPMSG message, HWND window, UINT first, UINT last, UINT removeFlags) {
    if (message == nullptr)
        return platform::win32::FailWithError(ERROR_INVALID_PARAMETER);
    // WM_QUIT is reported as TRUE like any message, so the caller has to look at the message
    // number to notice it.
    switch (Retrieve(message, window, first, last, (removeFlags & PM_REMOVE) != 0, false)) {
    case Retrieved::Message:
    case Retrieved::Quit:
        return TRUE;
    case Retrieved::BadFilter:
        return platform::win32::FailWithError(ERROR_INVALID_WINDOW_HANDLE);
    default:
        return FALSE;
    }
}

BOOL WaitMessage() {
    if (!AtPassiveLevel("WaitMessage"))
        return FALSE;
    std::unique_lock lock(Lock());
    std::shared_ptr<Queue> q = CurrentQueue(true);
    while (q != nullptr && !q->dead) {
        // An empty Filter accepts everything. What HasWork finds stays queued for the next
        // retrieval; a served sent message is gone, yet still ends the wait.
        if (ServeOneSent(lock, *q) || HasWork(*q, Filter{}, false))
            return TRUE;
        q->blocked = Blocked::ForMessages;
        q->filter = Filter{};
        PublishTimerDue(*q);
        Changed().notify_all();
        lock.unlock();
        const bool processAlive = WaitForQueue(*q);
        lock.lock();
        q->blocked = Blocked::No;
        if (!processAlive)
            break;
    }
    return TRUE;
}

BOOL TranslateMessage(const MSG* message) {
    if (message == nullptr)
        return FALSE;
    const UINT m = message->message;
    if (m != WM_KEYDOWN && m != WM_KEYUP && m != WM_SYSKEYDOWN && m != WM_SYSKEYUP)
        return FALSE;
    // The character joins the posted messages, which Take serves before input. With the key-downs
    // of A and B queued, translating A makes its WM_CHAR come out before B's key-down. Key-ups
    // post nothing but still answer TRUE.
    if (m == WM_KEYDOWN || m == WM_SYSKEYDOWN) {
        std::lock_guard lock(Lock());
        const char16_t c = CharacterOf(static_cast<UINT>(message->wParam), State().shiftDown);
        Window* w = message->hwnd != nullptr ? Find(message->hwnd) : nullptr;
        if (c != 0 && w != nullptr)
            Post(*w->queue,
                 MSG{message->hwnd, m == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR, c, message->lParam, MessageTime(),
                     State().cursorPos},
                 false);
    }
    return TRUE;
}

LRESULT DispatchMessageW(const MSG* message) {
    if (message == nullptr)
        return 0;
    // A timer message without a procedure skips this branch and goes to its window like any other.
    if (message->message == WM_TIMER && message->lParam != 0) {
        const auto proc = reinterpret_cast<TIMERPROC>(message->lParam);
        bool ours = false;
        {
            std::lock_guard lock(Lock());
            std::shared_ptr<Queue> q = CurrentQueue(false);
            const auto same = [&](HWND window, UINT_PTR id, TIMERPROC p) {
                return window == message->hwnd && id == message->wParam && p == proc;
            };
            // Window, identifier and procedure must all agree, either with the firing last handed
            // out or with a timer still in the list. The lock's scope ends before the procedure
            // runs, so it may make windowing calls of its own.
            ours = q != nullptr && (same(q->handedOut.window, q->handedOut.id, q->handedOut.proc) ||
                                    std::any_of(q->timers.begin(), q->timers.end(), [&](const Timer& t) {
                                        return same(t.window, t.id, t.proc);
                                    }));
        }
        // Only a procedure the thread's own timer carries is called: a posted WM_TIMER cannot make the
        // thread jump to an address of the poster's choosing.
        if (ours)
            proc(message->hwnd, WM_TIMER, message->wParam, GetTickCount());
        return 0;
    }
    if (message->hwnd == nullptr)
        return 0;
    std::shared_ptr<Window> w;
    {
        std::lock_guard lock(Lock());
        Window* found = Find(message->hwnd);
        if (found == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        // Comparing queues is the thread test, as each queue belongs to one thread. The shared
        // reference taken below keeps the window object alive while its procedure runs, even if
        // that procedure destroys the window.
        if (found->queue != CurrentQueue(false)) {
            SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
            return 0;
        }
        w = Share(found);
    }
    return CallProcedure(w, message->message, message->wParam, message->lParam);
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard lock(Lock());
    // A null window means the caller's own queue; otherwise the message goes to the queue of the
    // window's thread, whichever thread is calling.
    if (window == nullptr) {
        std::shared_ptr<Queue> q = CurrentQueue(true);
        if (q == nullptr)
            return platform::win32::FailWithError(ERROR_ACCESS_DENIED);
        return Post(*q, Made(nullptr, message, wParam, lParam), false) ? TRUE : FALSE;
    }
    Window* w = Find(window);
    if (w == nullptr)
        return platform::win32::FailWithError(ERROR_INVALID_WINDOW_HANDLE);
    return Post(*w->queue, Made(window, message, wParam, lParam), false) ? TRUE : FALSE;
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The parameters are passed on as they are, so text behind lParam is not converted.
    return PostMessageW(window, message, wParam, lParam);
}

void PostQuitMessage(int code) {
    std::lock_guard lock(Lock());
    if (std::shared_ptr<Queue> q = CurrentQueue(true)) {
        // A flag rather than a queued message: after PostQuitMessage(3) with two messages posted,
        // both come out first and then WM_QUIT with wParam 3. A second call before that replaces
        // the code and does not add another WM_QUIT.
        q->quit = true;
        q->quitCode = code;
        Wake(*q);
    }
}

UINT RegisterWindowMessageW(LPCWSTR text) {
    if (text == nullptr || text[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard lock(Lock());
    // The atom of the text is itself the message number, which is why equal texts give every
    // caller the same one.
    const ATOM atom = AtomFor(text);
    if (atom == 0)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return atom;
}

UINT RegisterWindowMessageA(LPCSTR text) {
    // Null is passed on so that the wide version sets the error. Other text is read as UTF-8, so
    // both versions agree on a number only if the bytes are UTF-8.
    if (text == nullptr)
        return RegisterWindowMessageW(nullptr);
    const std::u16string wide = platform::utf16::FromUtf8(text);
    return RegisterWindowMessageW(wide.c_str());
}

// Sending messages: to the calling thread's own window (a direct call), to another thread's window (queued
// there, the sender serving its own queue while it waits), from threads with no queue and from the
// system side (a bounded wait), and notifications that nobody waits for.
#include "platform/kernel/internal/machine_clock.h"
#include "platform/win32/internal/desktop_state.h"
#include "platform/win32/internal/window_shell.h"
#include "platform/win32/last_error.h"
#include "platform/win32/message_queue.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace platform::win32::desktop {
namespace {

// How often a queue-less sender looks at the clocks while it waits (real time).
constexpr auto kQueueLessPoll = std::chrono::milliseconds(1);

std::shared_ptr<SentMessage> NewSent(const SendRequest& r, bool awaited, std::shared_ptr<Queue> replyTo) {
    auto sent = std::make_shared<SentMessage>();
    sent->window = r.window;
    sent->message = r.message;
    sent->wParam = r.wParam;
    sent->lParam = r.lParam;
    if (r.record != nullptr) {
        const auto* bytes = static_cast<const unsigned char*>(r.record);
        sent->record.assign(bytes, bytes + r.recordBytes);
        sent->lParam = reinterpret_cast<LPARAM>(sent->record.data());
    }
    sent->awaited = awaited;
    sent->replyTo = std::move(replyTo);
    return sent;
}

// A sender with no queue waits on Changed() up to timeoutMs of machine time, and as long in real time
// (so a stopped test clock cannot hold it). Then a message whose record was copied is left to be
// delivered (the procedure reads nothing of the sender's); otherwise one not yet run is taken back and
// a running one is waited for.
bool AwaitWithoutQueue(std::unique_lock<std::mutex>& lock, Queue& target, SentMessage& sent,
                       DWORD timeoutMs) {
    const std::uint64_t machineDeadline = clock::Now() + std::uint64_t(timeoutMs) * clock::kTicksPerMs;
    const auto realDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (sent.state == SentMessage::State::Answered)
            return true;
        const bool late = clock::Now() >= machineDeadline || std::chrono::steady_clock::now() >= realDeadline;
        if (late && !sent.record.empty())
            return false; // delivered when the window's thread gets to it
        if (late && sent.state == SentMessage::State::Queued) {
            std::erase_if(target.sent, [&](const auto& s) { return s.get() == &sent; });
            return false;
        }
        Changed().wait_for(lock, kQueueLessPoll);
    }
}

// A sender with a queue serves what is sent to it until its message is answered.
bool AwaitWithQueue(std::unique_lock<std::mutex>& lock, Queue& self, SentMessage& sent) {
    for (;;) {
        if (sent.state == SentMessage::State::Answered)
            return true;
        if (self.dead)
            return false;
        if (ServeOneSent(lock, self))
            continue;
        self.blocked = Blocked::ForAnswer;
        Changed().notify_all();
        lock.unlock();
        const bool processAlive = WaitForQueue(self);
        lock.lock();
        self.blocked = Blocked::No;
        if (!processAlive)
            return false;
    }
}

} // namespace

bool ServeOneSent(std::unique_lock<std::mutex>& lock, Queue& q) {
    if (q.sent.empty())
        return false;
    std::shared_ptr<SentMessage> sent = std::move(q.sent.front());
    q.sent.pop_front();
    sent->state = SentMessage::State::Running;
    Window* found = Find(sent->window);
    std::shared_ptr<Window> w = found != nullptr && found->queue.get() == &q ? Share(found) : nullptr;
    LRESULT result = 0;
    if (w != nullptr) {
        lock.unlock();
        result = CallProcedure(w, sent->message, sent->wParam, sent->lParam);
        lock.lock();
    }
    Answer(*sent, result);
    return true;
}

void Answer(SentMessage& sent, LRESULT result) {
    if (sent.state == SentMessage::State::Answered)
        return;
    sent.state = SentMessage::State::Answered;
    sent.result = result;
    if (sent.replyTo != nullptr)
        Wake(*sent.replyTo);
    else if (sent.awaited)
        Changed().notify_all();
}

LRESULT Send(const SendRequest& r, bool* answered) {
    bool ok = false;
    LRESULT result = 0;
    std::unique_lock lock(Lock());
    Window* w = Find(r.window);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    } else if (std::shared_ptr<Queue> self = CurrentQueue(false); self == w->queue) {
        std::shared_ptr<Window> own = Share(w);
        lock.unlock();
        const LPARAM lParam = r.record != nullptr ? reinterpret_cast<LPARAM>(r.record) : r.lParam;
        result = CallProcedure(own, r.message, r.wParam, lParam);
        ok = true;
    } else {
        std::shared_ptr<Queue> target = w->queue;
        const bool queueLess = r.fromSystem || (self == nullptr && IsSystemProcessCurrent());
        if (!queueLess && self == nullptr)
            self = CurrentQueue(true);
        if (!queueLess && self == nullptr) {
            SetLastError(ERROR_ACCESS_DENIED); // the process has exited
        } else if (!target->dead) {
            std::shared_ptr<SentMessage> sent = NewSent(r, true, queueLess ? nullptr : self);
            target->sent.push_back(sent);
            Wake(*target);
            ok = queueLess ? AwaitWithoutQueue(lock, *target, *sent, r.timeoutMs)
                           : AwaitWithQueue(lock, *self, *sent);
            result = ok ? sent->result : 0;
            if (!ok)
                SetLastError(ERROR_TIMEOUT);
        } else {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        }
    }
    if (answered != nullptr)
        *answered = ok;
    return result;
}

LRESULT Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    SendRequest r;
    r.window = window;
    r.message = message;
    r.wParam = wParam;
    r.lParam = lParam;
    return Send(r);
}

bool Notify(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::unique_lock lock(Lock());
    Window* w = Find(window);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (w->queue == CurrentQueue(false)) {
        std::shared_ptr<Window> own = Share(w);
        lock.unlock();
        CallProcedure(own, message, wParam, lParam);
        return true;
    }
    SendRequest r;
    r.window = window;
    r.message = message;
    r.wParam = wParam;
    r.lParam = lParam;
    w->queue->sent.push_back(NewSent(r, false, nullptr));
    Wake(*w->queue);
    return true;
}

} // namespace platform::win32::desktop

namespace platform::win32::shell {

LRESULT SendFromSystem(HWND window, UINT message, WPARAM wParam, LPARAM lParam, const void* record,
                       std::size_t recordBytes, DWORD timeoutMs, bool* answered) {
    desktop::SendRequest r;
    r.window = window;
    r.message = message;
    r.wParam = wParam;
    r.lParam = lParam;
    r.record = record;
    r.recordBytes = recordBytes;
    r.timeoutMs = timeoutMs;
    r.fromSystem = true;
    return desktop::Send(r, answered);
}

} // namespace platform::win32::shell

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!platform::win32::desktop::AtPassiveLevel("SendMessageW"))
        return 0;
    return platform::win32::desktop::Send(window, message, wParam, lParam);
}

BOOL SendNotifyMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return platform::win32::desktop::Notify(window, message, wParam, lParam) ? TRUE : FALSE;
}

// What sim::desktop waits for and counts: whether the GUI threads of a process are idle (each thread
// blocked in a wait only machine time can end, as the process layer watches it, and each queue with
// nothing to take), the next window timer deadline, and the desktop's accounting.
#include "platform/kernel/internal/dispatcher.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/internal/process_threads.h"
#include "platform/kernel/ob.h"
#include "platform/win32/internal/desktop_control.h"
#include "platform/win32/internal/desktop_state.h"

#include <algorithm>

namespace platform::win32::control {
namespace {

using namespace desktop;

bool Idle(Queue& q) {
    switch (q.blocked) {
    case Blocked::ForMessages:
        return !HasWork(q, q.filter, false);
    case Blocked::ForAnswer:
        return !HasWork(q, Filter{}, true);
    default:
        return q.dead;
    }
}

// Lock held. The caller's own queue does not count: its thread is the one asking.
bool QueuesIdle(ULONG processId) {
    const std::shared_ptr<Queue> caller = CurrentQueue(false);
    for (const std::shared_ptr<Queue>& q : State().queues)
        if ((processId == 0 || q->processId == processId) && q != caller && !Idle(*q))
            return false;
    return true;
}

bool QueuesIdleNow(ULONG processId) {
    std::lock_guard lock(Lock());
    return QueuesIdle(processId);
}

// Lock not held: the process layer takes its own.
bool ThreadsIdle(ULONG processId) {
    bool idle = true;
    for (PEPROCESS p : process::ReferenceAll()) {
        if (idle && (processId == 0 || p->id == processId))
            idle = process::ThreadsIdle(p);
        ObDereferenceObject(p);
    }
    return idle;
}

} // namespace

bool IsCallersWindow(HWND window) {
    std::lock_guard lock(Lock());
    const Window* w = Find(window);
    return w != nullptr && w->queue == CurrentQueue(false);
}

ULONG ProcessOf(HWND window) {
    std::lock_guard lock(Lock());
    const Window* w = Find(window);
    return w != nullptr ? w->queue->processId : 0;
}

bool WaitIdle(ULONG processId, std::chrono::milliseconds realTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + realTimeout;
    for (;;) {
        // The queues again after the threads: a thread that woke between the two looks shows in one.
        if (QueuesIdleNow(processId) && ThreadsIdle(processId) && QueuesIdleNow(processId))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::unique_lock lock(Lock());
        // Woken when a queue starts waiting; the short bound catches the threads' own waits.
        Changed().wait_for(lock, std::chrono::milliseconds(1));
    }
}

std::uint64_t NextTimerDue(ULONG processId) {
    std::lock_guard lock(Lock());
    std::uint64_t earliest = dispatcher::kNoDeadline;
    for (const std::shared_ptr<Queue>& q : State().queues)
        if (processId == 0 || q->processId == processId)
            for (const Timer& t : q->timers)
                earliest = std::min(earliest, t.due);
    return earliest;
}

std::uint64_t TimerMessages(HWND window, UINT_PTR id) {
    std::lock_guard lock(Lock());
    const auto& taken = State().timerMessages;
    const auto it = taken.find({window, id});
    return it != taken.end() ? it->second : 0;
}

Counts Count() {
    std::lock_guard lock(Lock());
    const Desktop& d = State();
    std::size_t timers = 0;
    for (const std::shared_ptr<Queue>& q : d.queues)
        timers += q->timers.size();
    return Counts{d.windows.size(), d.classes.size(), d.queues.size(), timers};
}

} // namespace platform::win32::control

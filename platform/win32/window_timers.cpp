// Window timers. A queue's timers live in its record under the desktop's lock; the earliest deadline is
// published in the queue's slot. At every millisecond the clock's tick handler looks at the slots only
// (atomics, no lock) and signals the wake event of each queue whose deadline has come; the woken thread
// turns the timers that fell due into firings (one per timer, in deadline order) and hands them out as
// WM_TIMER when nothing else waits.
#include "platform/win32/window_timers.h"
#include "platform/kernel/internal/dispatcher.h"
#include "platform/kernel/internal/machine_clock.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/win32/internal/desktop_state.h"
#include "platform/win32/internal/status_errors.h"
#include "platform/win32/last_error.h"

#include <algorithm>

namespace platform::win32::desktop {
namespace {

// DISPATCH_LEVEL, on the clock's thread: no lock, no allocation.
void ClockTick(void*, std::uint64_t now) {
    const std::size_t slots = SlotsInUse();
    for (std::size_t i = 0; i < slots; ++i) {
        QueueSlot& slot = Slot(i);
        std::uint64_t due = slot.timerDue.load(std::memory_order_acquire);
        if (due <= now && slot.timerDue.compare_exchange_strong(due, dispatcher::kNoDeadline))
            dispatcher::Signal(&slot.wake);
    }
}

int g_tickHandler = 0; // touched by the machine's boot and shutdown only

void Boot() {
    g_tickHandler = clock::AddTickHandler(&ClockTick, nullptr);
}

void Shutdown() {
    clock::RemoveTickHandler(g_tickHandler);
}

struct RegisterHook {
    RegisterHook() { RegisterMachineHook({"window timers", 531, &Boot, &Shutdown}); }
} g_hook;

std::uint64_t NowTicks() {
    return clock::Now();
}

bool Same(const Timer& t, HWND window, UINT_PTR id) {
    return t.window == window && t.id == id;
}

} // namespace

void CollectDueTimers(Queue& q, std::uint64_t now) {
    std::vector<Timer*> due;
    for (Timer& t : q.timers)
        if (t.due <= now)
            due.push_back(&t);
    std::stable_sort(due.begin(), due.end(), [](const Timer* a, const Timer* b) { return a->due < b->due; });
    for (Timer* t : due) {
        const bool pending = std::any_of(q.firings.begin(), q.firings.end(), [&](const TimerFiring& f) {
            return f.window == t->window && f.id == t->id;
        });
        if (!pending)
            q.firings.push_back(TimerFiring{t->window, t->id, t->proc});
        const std::uint64_t period = std::uint64_t(t->periodMs) * clock::kTicksPerMs;
        t->due += ((now - t->due) / period + 1) * period; // the next deadline of its phase after now
    }
}

void PublishTimerDue(Queue& q) {
    std::uint64_t earliest = dispatcher::kNoDeadline;
    for (const Timer& t : q.timers)
        earliest = std::min(earliest, t.due);
    Slot(q.slot).timerDue.store(q.dead ? dispatcher::kNoDeadline : earliest, std::memory_order_release);
}

void ForgetTimersOf(Queue& q, HWND window) {
    std::erase_if(q.timers, [&](const Timer& t) { return t.window == window; });
    std::erase_if(q.firings, [&](const TimerFiring& f) { return f.window == window; });
    if (q.handedOut.window == window)
        q.handedOut = TimerFiring{};
    PublishTimerDue(q);
}

} // namespace platform::win32::desktop

using namespace platform::win32::desktop;

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT periodMs, TIMERPROC procedure) {
    std::lock_guard lock(Lock());
    std::shared_ptr<Queue> q = CurrentQueue(true);
    if (q == nullptr) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    if (window != nullptr) {
        const Window* w = Find(window);
        if (w == nullptr || w->queue != q) {
            SetLastError(w == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_WINDOW_OF_OTHER_THREAD);
            return 0;
        }
    }
    const UINT period = std::clamp(periodMs, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    auto existing =
        std::find_if(q->timers.begin(), q->timers.end(), [&](const Timer& t) { return Same(t, window, id); });
    if (window == nullptr && existing == q->timers.end()) {
        do
            id = q->nextThreadTimerId++;
        while (std::any_of(q->timers.begin(), q->timers.end(),
                           [&](const Timer& t) { return Same(t, nullptr, id); }));
    }
    const Timer timer{window, id, period, NowTicks() + std::uint64_t(period) * platform::clock::kTicksPerMs,
                      procedure};
    if (existing != q->timers.end())
        *existing = timer;
    else
        q->timers.push_back(timer);
    PublishTimerDue(*q);
    return id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
    std::lock_guard lock(Lock());
    std::shared_ptr<Queue> q = CurrentQueue(false);
    if (q == nullptr)
        return platform::win32::FailWithError(ERROR_INVALID_PARAMETER);
    // What fell due before the kill is still handed out.
    CollectDueTimers(*q, NowTicks());
    const std::size_t removed = std::erase_if(q->timers, [&](const Timer& t) { return Same(t, window, id); });
    if (removed == 0)
        return platform::win32::FailWithError(ERROR_INVALID_PARAMETER);
    PublishTimerDue(*q);
    return TRUE;
}

DWORD GetTickCount() {
    return MessageTime();
}

// Kernel timers on the machine clock. Armed timers sit on one list; at each millisecond the clock fires
// every timer whose due time has come: the timer is signalled (a synchronization timer releases one
// waiter), its DPC is queued with the clock's time as system arguments, and a periodic timer is armed
// again one period later (a one-shot timer leaves the list).
#include "platform/kernel/internal/dispatcher.h"
#include "platform/kernel/internal/machine_clock.h"
#include "platform/kernel/internal/timer_queue.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/ke.h"

#include <cstdint>
#include <mutex>

namespace {

// Keeps every armed timer on one unordered list that ExpireDue walks in full. KeSetTimerEx puts a
// timer on the list and KeCancelTimer takes it off, both going by Inserted to tell whether it is
// there. ExpireDue signals and queues DPCs while holding g_mutex, which is not recursive, so
// nothing it calls may set or cancel a timer on the same thread. Setting a timer never fires it,
// even when its due time has passed; that waits for the next ExpireDue.
std::mutex g_mutex; // guards g_armed and the Next, DueTime, Period, Dpc and Inserted fields of armed timers
KTIMER* g_armed = nullptr; // singly linked through KTIMER::Next, unordered

// Needs g_mutex held. The fields are cleared even when the walk does not find the timer, as can
// happen after Reset empties the list.
void Unlink(KTIMER* timer) {
    for (KTIMER** p = &g_armed; *p != nullptr; p = &(*p)->Next) {
        if (*p == timer) {
            *p = timer->Next;
            break;
        }
    }
    timer->Next = nullptr;
    timer->Inserted = 0;
}

void CheckIrql(const char* call) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        platform::VerifierFail(call, "called at IRQL %u, above DISPATCH_LEVEL", KeGetCurrentIrql());
}

} // namespace

namespace platform::timers {

void ExpireDue(std::uint64_t now) {
    std::lock_guard lock(g_mutex);
    KTIMER** p = &g_armed;
    while (*p != nullptr) {
        KTIMER* timer = *p;
        if (timer->DueTime > now) {
            p = &timer->Next;
            continue;
        }
        // A late periodic timer fires once and skips the periods it missed. With period 10 and due
        // time 100, now 105 gives 110 and keeps the rhythm; now 135 gives 110, still past, so it
        // becomes 145.
        if (timer->Period > 0) {
            const std::uint64_t period = static_cast<std::uint64_t>(timer->Period) * clock::kTicksPerMs;
            timer->DueTime += period;
            if (timer->DueTime <= now)
                timer->DueTime = now + period;
            p = &timer->Next;
        } else {
            *p = timer->Next;
            // The link above has already taken over Next, so p now leads to the successor and must
            // not advance.
            timer->Next = nullptr;
            timer->Inserted = 0;
        }
        dispatcher::Signal(&timer->Header);
        if (timer->Dpc != nullptr) {
            LARGE_INTEGER time{};
            time.QuadPart = static_cast<LONGLONG>(now);
            // The 64-bit time travels as two halves, low first. The high half goes through ULONG
            // so that widening cannot sign-extend it.
            KeInsertQueueDpc(
                timer->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(time.u.LowPart)),
                reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(static_cast<ULONG>(time.u.HighPart))));
        }
    }
}

void Reset() {
    std::lock_guard lock(g_mutex);
    g_armed = nullptr;
}

// Must run before the memory is released, because it reads each timer's Next. Only a timer's start
// address is tested, against a half-open range. When the verifier records instead of aborting, the
// timer is dropped from the list and the walk goes on.
void ForgetArmedIn(const void* start, std::size_t length, const char* call) {
    const auto lo = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t hi = lo + length;
    std::lock_guard lock(g_mutex);
    KTIMER** p = &g_armed;
    while (*p != nullptr) {
        KTIMER* timer = *p;
        const auto at = reinterpret_cast<std::uintptr_t>(timer);
        if (at >= lo && at < hi) {
            VerifierFail(call, "frees memory at %p holding timer %p, which is still set", start,
                         static_cast<void*>(timer));
            *p = timer->Next;
        } else {
            p = &timer->Next;
        }
    }
}

} // namespace platform::timers

void KeInitializeTimer(PKTIMER timer) {
    KeInitializeTimerEx(timer, NotificationTimer);
}

// The timer must not be armed: no lock is taken, and clearing Next would cut off the rest of the
// list.
void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
    platform::dispatcher::Initialize(&timer->Header,
                                     type == SynchronizationTimer
                                         ? platform::dispatcher::kSynchronizationTimer
                                         : platform::dispatcher::kNotificationTimer,
                                     false);
    timer->DueTime = 0;
    timer->Next = nullptr;
    timer->Dpc = nullptr;
    timer->Period = 0;
    timer->Inserted = 0;
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) {
    return KeSetTimerEx(timer, dueTime, 0, dpc);
}

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc) {
    CheckIrql("KeSetTimerEx");
    if (periodMs < 0) {
        platform::VerifierFail("KeSetTimerEx", "negative period %d ms", periodMs);
        periodMs = 0;
    }
    std::lock_guard lock(g_mutex);
    const BOOLEAN wasSet = timer->Inserted != 0 ? TRUE : FALSE;
    // Without this, setting an armed timer again would link it twice; one already at the head
    // would point to itself and the walk would never end.
    if (wasSet)
        Unlink(timer);
    timer->DueTime = platform::dispatcher::DeadlineOf(&dueTime);
    timer->Period = periodMs;
    timer->Dpc = dpc;
    platform::dispatcher::Reset(&timer->Header);
    timer->Next = g_armed;
    g_armed = timer;
    timer->Inserted = 1;
    return wasSet;
}

// Leaves the signal state and any DPC already queued alone. A one-shot timer that has fired gives
// FALSE, a periodic one still gives TRUE.
BOOLEAN KeCancelTimer(PKTIMER timer) {
    CheckIrql("KeCancelTimer");
    std::lock_guard lock(g_mutex);
    const BOOLEAN wasSet = timer->Inserted != 0 ? TRUE : FALSE;
    if (wasSet)
        Unlink(timer);
    return wasSet;
}

BOOLEAN KeReadStateTimer(PKTIMER timer) {
    CheckIrql("KeReadStateTimer");
    return platform::dispatcher::ReadState(&timer->Header) != 0 ? TRUE : FALSE;
}

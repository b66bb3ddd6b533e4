// The dispatcher core: signalling and waiting on DISPATCHER_HEADER::SignalState with the futex system
// call. Waiters count themselves in the header's Waiters word so that a signal without waiters makes
// no system call; the sequentially consistent accesses on both words make sure a waiter that found the
// object not signalled is woken by the signal that follows.
//
// Time-outs are on the machine clock: a timed waiter sleeps a short real interval on the futex
// (platform::clock::PollIntervalNs) and looks at the clock again, so that a test-clock advance that
// passes its deadline releases it.
#include "platform/kernel/internal/dispatcher.h"

#include "platform/kernel/internal/machine_clock.h"

#include <atomic>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::dispatcher {
namespace {

void FutexWait(LONG* word, LONG expected, std::int64_t timeoutNs) {
    timespec ts{};
    timespec* pts = nullptr;
    if (timeoutNs >= 0) {
        ts.tv_sec = static_cast<time_t>(timeoutNs / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(timeoutNs % 1'000'000'000);
        pts = &ts;
    }
    // EAGAIN (the word changed), EINTR and ETIMEDOUT all send the waiter back to look at the state.
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, pts, nullptr, 0);
}

void FutexWake(LONG* word, int count) {
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Waiters on several objects sleep on g_generation, which every signal moves on while there are such
// waiters.
LONG g_generation = 0;
std::atomic<long> g_multiWaiters{0};

} // namespace

namespace {

// Acquires every object, or none of them (what was consumed is signalled again).
bool TryAcquireAll(DISPATCHER_HEADER* const* objects, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::atomic_ref<LONG>(objects[i]->SignalState).load(std::memory_order_seq_cst) == 0)
            return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!TryAcquire(objects[i])) {
            for (std::size_t k = 0; k < i; ++k)
                if (IsSynchronization(objects[k]->Type))
                    Signal(objects[k]);
            return false;
        }
    }
    return true;
}

// False once the machine clock has reached deadline; else sets how long (real ns, -1 for as long as it
// takes) a waiter sleeps before it looks again.
bool BeforeDeadline(std::uint64_t deadline, std::int64_t* sleepNs) {
    *sleepNs = -1;
    if (deadline == kNoDeadline)
        return true;
    if (clock::Now() >= deadline)
        return false;
    *sleepNs = clock::PollIntervalNs(deadline);
    return true;
}

thread_local ThreadWatch* t_watch = nullptr;

// One look at the objects: STATUS_WAIT_0 + i / STATUS_SUCCESS when the wait is satisfied (what it
// consumed is consumed), STATUS_PENDING when it is not.
NTSTATUS TrySatisfy(DISPATCHER_HEADER* const* objects, std::size_t count, bool waitAll) {
    if (waitAll)
        return count != 0 && TryAcquireAll(objects, count) ? STATUS_SUCCESS : STATUS_PENDING;
    for (std::size_t i = 0; i < count; ++i)
        if (TryAcquire(objects[i]))
            return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
    return STATUS_PENDING;
}

// Every wait of the dispatcher. A wait on one object sleeps on that object's word; a wait on several
// (or a user-mode wait of a thread whose process can exit) sleeps on g_generation. On a thread with a
// watch, the look at the objects and the watch's update happen under the watch's lock, so that an idle
// check never sees the thread blocked on what it has just consumed.
NTSTATUS WaitFor(DISPATCHER_HEADER* const* objects, std::size_t count, bool waitAll, std::uint64_t deadline,
                 bool userMode) {
    ThreadWatch* watch = t_watch;
    DISPATCHER_HEADER* exitSignal = userMode && watch != nullptr ? watch->exitSignal : nullptr;
    const bool onGeneration = count != 1 || exitSignal != nullptr;
    if (onGeneration)
        g_multiWaiters.fetch_add(1, std::memory_order_seq_cst);
    NTSTATUS status = STATUS_PENDING;
    bool slept = false;
    for (;;) {
        // Read before looking at the objects: a signal after the look moves it on, and the futex then
        // returns at once.
        const LONG generation = std::atomic_ref<LONG>(g_generation).load(std::memory_order_seq_cst);
        std::int64_t sleepNs = -1;
        {
            std::unique_lock<std::mutex> lock;
            if (watch != nullptr)
                lock = std::unique_lock<std::mutex>(*watch->lock);
            if (exitSignal != nullptr && ReadState(exitSignal) != 0)
                status = kWaitProcessExited;
            else
                status = TrySatisfy(objects, count, waitAll);
            if (status == STATUS_PENDING && !BeforeDeadline(deadline, &sleepNs))
                status = STATUS_TIMEOUT;
            if (watch != nullptr) {
                watch->blocked = status == STATUS_PENDING;
                watch->userMode = userMode;
                watch->objects = objects;
                watch->count = count;
                watch->waitAll = waitAll;
                watch->deadline = deadline;
            }
        }
        if (status != STATUS_PENDING)
            break;
        slept = true;
        if (onGeneration) {
            FutexWait(&g_generation, generation, sleepNs);
        } else {
            DISPATCHER_HEADER* header = objects[0];
            std::atomic_ref<ULONG_PTR> waiters(header->Waiters);
            waiters.fetch_add(1, std::memory_order_seq_cst);
            if (std::atomic_ref<LONG>(header->SignalState).load(std::memory_order_seq_cst) == 0)
                FutexWait(&header->SignalState, 0, sleepNs);
            waiters.fetch_sub(1, std::memory_order_seq_cst);
        }
    }
    if (onGeneration)
        g_multiWaiters.fetch_sub(1, std::memory_order_seq_cst);
    // A process's user-mode wait that the clock's millisecond ended returns once that millisecond's
    // work is done (its watch already shows the thread running: the machine does not take it for idle
    // meanwhile). User-mode code holds no kernel lock across a wait, so this never holds up a DPC.
    if (slept && userMode && watch != nullptr)
        clock::AwaitTickEnd();
    return status;
}

} // namespace

bool IsKnownType(UCHAR type) {
    return type == kNotificationEvent || type == kSynchronizationEvent || type == kThread ||
           type == kNotificationTimer || type == kSynchronizationTimer;
}

bool IsSynchronization(UCHAR type) {
    return type == kSynchronizationEvent || type == kSynchronizationTimer;
}

void Initialize(DISPATCHER_HEADER* header, UCHAR type, bool signalled) {
    header->Type = type;
    header->Reserved[0] = header->Reserved[1] = header->Reserved[2] = 0;
    std::atomic_ref<ULONG_PTR>(header->Waiters).store(0, std::memory_order_relaxed);
    std::atomic_ref<LONG>(header->SignalState).store(signalled ? 1 : 0, std::memory_order_release);
}

LONG Signal(DISPATCHER_HEADER* header) {
    // Nothing of the object is read after the store: a waiter it releases may return and free the object
    // at once (an event on the waiter's stack, a drained event inside a record the waiter frees). Waking
    // an address that no longer holds an object is harmless.
    const int wakeCount = IsSynchronization(header->Type) ? 1 : INT_MAX;
    LONG* word = &header->SignalState;
    const LONG previous = std::atomic_ref<LONG>(*word).exchange(1, std::memory_order_seq_cst);
    if (previous == 0)
        FutexWake(word, wakeCount);
    if (previous == 0 && g_multiWaiters.load(std::memory_order_seq_cst) != 0) {
        std::atomic_ref<LONG>(g_generation).fetch_add(1, std::memory_order_seq_cst);
        FutexWake(&g_generation, INT_MAX);
    }
    return previous;
}

LONG Reset(DISPATCHER_HEADER* header) {
    return std::atomic_ref<LONG>(header->SignalState).exchange(0, std::memory_order_acq_rel);
}

LONG ReadState(DISPATCHER_HEADER* header) {
    return std::atomic_ref<LONG>(header->SignalState).load(std::memory_order_acquire);
}

bool TryAcquire(DISPATCHER_HEADER* header) {
    std::atomic_ref<LONG> state(header->SignalState);
    LONG value = state.load(std::memory_order_seq_cst);
    if (!IsSynchronization(header->Type))
        return value != 0;
    while (value != 0) {
        if (state.compare_exchange_weak(value, 0, std::memory_order_seq_cst))
            return true;
    }
    return false;
}

std::uint64_t DeadlineOf(const LARGE_INTEGER* timeout) {
    if (timeout == nullptr)
        return kNoDeadline;
    const std::uint64_t now = clock::Now();
    if (timeout->QuadPart < 0)
        return now + static_cast<std::uint64_t>(-timeout->QuadPart);
    if (timeout->QuadPart == 0)
        return now;
    return static_cast<std::uint64_t>(timeout->QuadPart);
}

void SetThreadWatch(ThreadWatch* watch) {
    t_watch = watch;
}

ThreadWatch* CurrentThreadWatch() {
    return t_watch;
}

bool CouldEnd(const ThreadWatch& w) {
    if (w.userMode && w.exitSignal != nullptr && ReadState(w.exitSignal) != 0)
        return true;
    if (w.deadline != kNoDeadline && clock::Now() >= w.deadline)
        return true;
    std::size_t signalled = 0;
    for (std::size_t i = 0; i < w.count; ++i)
        signalled += ReadState(w.objects[i]) != 0 ? 1 : 0;
    return w.waitAll ? w.count != 0 && signalled == w.count : signalled != 0;
}

NTSTATUS Wait(DISPATCHER_HEADER* header, std::uint64_t deadline) {
    DISPATCHER_HEADER* const objects[1] = {header};
    return WaitFor(objects, 1, false, deadline, false);
}

NTSTATUS WaitMultiple(DISPATCHER_HEADER* const* objects, std::size_t count, bool waitAll,
                      std::uint64_t deadline) {
    return WaitFor(objects, count, waitAll, deadline, false);
}

NTSTATUS WaitUser(DISPATCHER_HEADER* const* objects, std::size_t count, bool waitAll,
                  std::uint64_t deadline) {
    return WaitFor(objects, count, waitAll, deadline, true);
}

} // namespace platform::dispatcher

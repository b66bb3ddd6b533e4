// Platform-internal: the core of every object a thread can wait on (events, timers, threads, and the
// user-mode events of later areas). The state is the header's SignalState word: 0 not signalled, 1
// signalled. Waiters block on that word with the futex system call; the atomics on it (release when
// signalling, acquire when a wait is satisfied) carry the happens-before that the sanitizers see.
// Time-outs are measured on the machine clock, which the waiter polls with short real sleeps, so that
// an advance of the test clock releases a timed waiter. Not for system code.
#pragma once

#include "platform/kernel/ke.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace platform::dispatcher {

// DISPATCHER_HEADER::Type values.
inline constexpr UCHAR kNotificationEvent = 0;
inline constexpr UCHAR kSynchronizationEvent = 1;
inline constexpr UCHAR kThread = 6;
inline constexpr UCHAR kNotificationTimer = 8;
inline constexpr UCHAR kSynchronizationTimer = 9;

// A deadline that never comes.
inline constexpr std::uint64_t kNoDeadline = UINT64_MAX;

bool IsKnownType(UCHAR type);
// Synchronization objects release one waiter and reset; notification objects stay signalled.
bool IsSynchronization(UCHAR type);

void Initialize(DISPATCHER_HEADER* header, UCHAR type, bool signalled);
// Signals the object and wakes its waiters (one for a synchronization object). Returns the previous
// state. Any IRQL.
LONG Signal(DISPATCHER_HEADER* header);
// Returns the previous state. Any IRQL.
LONG Reset(DISPATCHER_HEADER* header);
LONG ReadState(DISPATCHER_HEADER* header);
// Satisfies a wait without blocking when the object is signalled (consuming the signal of a
// synchronization object).
bool TryAcquire(DISPATCHER_HEADER* header);

// Blocks until the object is signalled (and, for a synchronization object, this waiter consumed the
// signal) or the machine clock reaches deadline (100 ns units since boot). STATUS_SUCCESS or
// STATUS_TIMEOUT. No IRQL check: callers check the rules of their own call.
NTSTATUS Wait(DISPATCHER_HEADER* header, std::uint64_t deadline);

// Waits for any (waitAll false) or every (waitAll true) one of count objects. Returns
// STATUS_WAIT_0 + the index of the object that satisfied a wait for any (the lowest signalled one),
// STATUS_SUCCESS when every object is signalled (the synchronization ones among them are consumed
// together), or STATUS_TIMEOUT. Such waiters sleep on one word that every signal moves on.
NTSTATUS WaitMultiple(DISPATCHER_HEADER* const* objects, std::size_t count, bool waitAll,
                      std::uint64_t deadline);

// ---- threads of user processes -------------------------------------------------------------------
// The process layer gives each thread of a user process a watch: while the thread is blocked in any
// wait of this dispatcher, its watch shows what it waits for, so that the machine can tell when every
// thread of a process is idle (blocked in a wait nothing can satisfy without machine time passing, or
// ended). A user-mode wait (WaitUser) also ends once the thread's process exits.
struct ThreadWatch {
    std::mutex* lock = nullptr;              // the process's lock for its threads' watches
    DISPATCHER_HEADER* exitSignal = nullptr; // a notification object signalled when the process exits
    // What the thread waits for while blocked; guarded by *lock.
    bool blocked = false;
    bool userMode = false;
    DISPATCHER_HEADER* const* objects = nullptr; // the wait's own array, valid while blocked
    std::size_t count = 0;
    bool waitAll = false;
    std::uint64_t deadline = kNoDeadline;
};
// The calling thread's watch (null: none, a kernel thread).
void SetThreadWatch(ThreadWatch* watch);
ThreadWatch* CurrentThreadWatch();
// True when the wait the watch shows could end now: an object (every object, for waitAll) signalled,
// the deadline passed, or, for a user-mode wait, the process exited. The watch's lock is held.
bool CouldEnd(const ThreadWatch& watch);

// What a user-mode wait answers when the thread's process exited.
inline constexpr NTSTATUS kWaitProcessExited = NtStatus(0xC000010A); // STATUS_PROCESS_IS_TERMINATING
// A wait of user-mode code (WaitForSingleObject and the like, Sleep, message waits): as WaitMultiple
// (count may be 0: only the deadline ends it, or 1), and it also ends with kWaitProcessExited once the
// calling thread's process has exited (at once when it already has).
NTSTATUS WaitUser(DISPATCHER_HEADER* const* objects, std::size_t count, bool waitAll, std::uint64_t deadline);

// The absolute deadline of a time-out as KeWaitForSingleObject takes it (null: none; negative
// relative; positive absolute; zero: now).
std::uint64_t DeadlineOf(const LARGE_INTEGER* timeout);

} // namespace platform::dispatcher

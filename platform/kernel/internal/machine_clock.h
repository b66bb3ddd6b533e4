// Platform-internal: the machine clock as the platform's areas see it. One clock per machine, in 100 ns
// units since boot, moving one millisecond at a time: in Test mode when the test advances it, in
// Realtime mode on a clock thread that ticks against CLOCK_MONOTONIC. At each millisecond the clock runs
// the tick handlers (USB frames, window timers, ...) and then fires the kernel timers that are due, all
// at DISPATCH_LEVEL on the clock's thread (the advancing test thread in Test mode). In Test mode every
// DPC queued in that millisecond runs before the next one. Not for system code.
#pragma once

#include <cstdint>

namespace platform::clock {

inline constexpr std::uint64_t kTicksPerMs = 10'000; // 100 ns units per millisecond

// 100 ns units since the machine booted (0 when no machine runs).
std::uint64_t Now();
bool IsRunning();
bool IsTestMode();
// True on the clock's own thread while it runs a tick (the advancing thread in Test mode).
bool OnClockThread();
// Realtime mode: whether the clock thread got real-time scheduling (internal/realtime_priority.h).
// Its ticks' lateness: internal/tick_lateness.h.
bool HasRealtimePriority();

// Called at every millisecond at DISPATCH_LEVEL, with the clock's time after the tick. A handler may
// add or remove handlers (also itself); RemoveTickHandler from another thread returns once the handler
// no longer runs, so it must not be called while holding a lock that a handler takes.
using TickHandler = void (*)(void* context, std::uint64_t nowTicks);
int AddTickHandler(TickHandler handler, void* context);
void RemoveTickHandler(int id);

// Sleeps the calling thread for a short real time while it waits for machine time to pass: at most
// the remaining time in Realtime mode, a short poll interval in Test mode. Returns the real
// nanoseconds a waiter should sleep before it looks at the clock again.
std::int64_t PollIntervalNs(std::uint64_t deadline);

// Test mode: returns once the millisecond the clock is running now (its tick handlers, timers and the
// DPCs they queue) is over; at once between milliseconds and in Realtime mode. The dispatcher holds a
// process's user-mode wait that a millisecond ended until then, as a processor runs its DPCs before
// the threads they ready: what the thread does next comes after all of that millisecond's work on
// every run.
void AwaitTickEnd();

// Machine life (sim::Machine).
void Boot(bool testMode);
void Shutdown();

// sim::clock.
void Advance(std::uint64_t ms);

} // namespace platform::clock

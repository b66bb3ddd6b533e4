// The machine clock. Time is kept in 100 ns units since boot and moves one millisecond at a time:
// - Test mode: sim::clock::advance moves it on the calling thread; at each millisecond the tick
//   handlers run, the due timers fire, and every DPC queued meanwhile (also by those DPCs) runs before
//   the next millisecond; a user-mode wait of a process's thread that the millisecond ended returns
//   only once it is over.
// - Realtime mode: a clock thread sleeps to absolute CLOCK_MONOTONIC deadlines one millisecond apart
//   and runs the same tick (catching up on milliseconds it overslept, without draining DPCs). It asks
//   for real-time scheduling, and measures how late each tick begins.
// KeQuerySystemTime and KeQueryInterruptTime read it; KeQueryPerformanceCounter reads it in Test mode
// and CLOCK_MONOTONIC since boot (10 MHz) in Realtime mode.
#include "platform/kernel/internal/machine_clock.h"

#include "platform/kernel/internal/dispatcher.h"
#include "platform/kernel/internal/dpc_queue.h"
#include "platform/kernel/internal/irql.h"
#include "platform/kernel/internal/realtime_priority.h"
#include "platform/kernel/internal/tick_lateness.h"
#include "platform/kernel/internal/timer_queue.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/ke.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::clock {
namespace {

// A timed waiter on a test clock looks at the clock this often (real time, ns).
constexpr std::int64_t kTestPollNs = 200'000;
// The longest real sleep of a timed waiter on a real-time clock between looks at the clock (ns).
constexpr std::int64_t kRealtimeMaxPollNs = 1'000'000;

struct Handler {
    int id;
    TickHandler handler;
    void* context;
};

std::atomic<std::uint64_t> g_now{0}; // 100 ns units since boot
std::atomic<bool> g_running{false};
std::atomic<bool> g_testMode{true};
std::atomic<std::int64_t> g_bootMonotonicNs{0};

std::mutex g_advanceMutex; // one advance at a time; guards nothing else

// Test mode: set while Advance runs one millisecond (its tick and the DPC drain after it).
std::atomic<bool> g_inTick{false};
std::mutex g_tickEndMutex; // pairs with g_tickEnd; guards nothing (g_inTick is atomic)
std::condition_variable g_tickEnd;

std::recursive_mutex g_handlerMutex; // guards g_handlers, g_nextHandlerId; held while handlers run
std::vector<Handler> g_handlers;
int g_nextHandlerId = 1;

std::thread g_clockThread;
std::atomic<bool> g_stop{false};
std::atomic<bool> g_realtimePriority{false}; // the clock thread got real-time scheduling

thread_local bool t_onClockThread = false;

std::int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One millisecond of the machine, on the clock's thread.
void Tick(std::uint64_t nowTicks) {
    g_now.store(nowTicks, std::memory_order_release);
    const bool wasOnClock = t_onClockThread;
    t_onClockThread = true;
    const KIRQL old = KeGetCurrentIrql();
    irql::Set(DISPATCH_LEVEL);
    {
        std::lock_guard lock(g_handlerMutex);
        // Handlers may add or remove handlers: walk by id over a snapshot.
        std::vector<Handler> snapshot = g_handlers;
        for (const Handler& h : snapshot) {
            auto live = std::find_if(g_handlers.begin(), g_handlers.end(),
                                     [&](const Handler& x) { return x.id == h.id; });
            if (live != g_handlers.end())
                h.handler(h.context, nowTicks);
        }
    }
    timers::ExpireDue(nowTicks);
    irql::Set(old);
    t_onClockThread = wasOnClock;
}

void ClockThread() {
    g_realtimePriority.store(rt::RaiseCallingThread(rt::kClockPriority), std::memory_order_release);
    std::uint64_t ms = 0;
    while (!g_stop.load(std::memory_order_acquire)) {
        ++ms;
        const std::int64_t due = g_bootMonotonicNs.load() + static_cast<std::int64_t>(ms) * 1'000'000;
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(due / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(due % 1'000'000'000);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
        }
        if (g_stop.load(std::memory_order_acquire))
            break;
        lateness::Record(MonotonicNs() - due);
        Tick(ms * kTicksPerMs);
    }
}

} // namespace

std::uint64_t Now() {
    return g_now.load(std::memory_order_acquire);
}
bool IsRunning() {
    return g_running.load(std::memory_order_acquire);
}
bool IsTestMode() {
    return g_testMode.load(std::memory_order_acquire);
}
bool OnClockThread() {
    return t_onClockThread;
}
bool HasRealtimePriority() {
    return g_realtimePriority.load(std::memory_order_acquire);
}

int AddTickHandler(TickHandler handler, void* context) {
    std::lock_guard lock(g_handlerMutex);
    const int id = g_nextHandlerId++;
    g_handlers.push_back(Handler{id, handler, context});
    return id;
}

void RemoveTickHandler(int id) {
    std::lock_guard lock(g_handlerMutex);
    std::erase_if(g_handlers, [&](const Handler& h) { return h.id == id; });
}

std::int64_t PollIntervalNs(std::uint64_t deadline) {
    if (IsTestMode())
        return kTestPollNs;
    const std::uint64_t now = Now();
    const std::int64_t remainingNs = deadline > now ? static_cast<std::int64_t>(deadline - now) * 100 : 0;
    return std::clamp<std::int64_t>(remainingNs, 50'000, kRealtimeMaxPollNs);
}

void Boot(bool testMode) {
    g_now.store(0, std::memory_order_release);
    g_testMode.store(testMode, std::memory_order_release);
    g_bootMonotonicNs.store(MonotonicNs());
    g_stop.store(false, std::memory_order_release);
    g_realtimePriority.store(false, std::memory_order_release);
    lateness::Reset();
    g_running.store(true, std::memory_order_release);
    if (!testMode)
        g_clockThread = std::thread(ClockThread);
}

void Shutdown() {
    g_stop.store(true, std::memory_order_release);
    if (g_clockThread.joinable())
        g_clockThread.join();
    g_running.store(false, std::memory_order_release);
    std::lock_guard lock(g_handlerMutex);
    g_handlers.clear();
}

void Advance(std::uint64_t ms) {
    if (!IsRunning() || !IsTestMode()) {
        VerifierFail("sim::clock::advance", "the machine has no test clock");
        return;
    }
    if (dpc::OnDpcThread() || OnClockThread()) {
        VerifierFail("sim::clock::advance", "called from a DPC or from the clock itself");
        return;
    }
    std::lock_guard lock(g_advanceMutex);
    dpc::Drain();
    for (std::uint64_t i = 0; i < ms; ++i) {
        g_inTick.store(true, std::memory_order_seq_cst);
        Tick(Now() + kTicksPerMs);
        dpc::Drain();
        {
            std::lock_guard end(g_tickEndMutex);
            g_inTick.store(false, std::memory_order_seq_cst);
        }
        g_tickEnd.notify_all();
    }
}

void AwaitTickEnd() {
    if (!g_inTick.load(std::memory_order_seq_cst) || OnClockThread() || dpc::OnDpcThread())
        return;
    std::unique_lock lock(g_tickEndMutex);
    g_tickEnd.wait(lock, [] { return !g_inTick.load(std::memory_order_seq_cst); });
}

static std::int64_t RealNsSinceBoot() {
    return MonotonicNs() - g_bootMonotonicNs.load();
}

} // namespace platform::clock

void KeQuerySystemTime(PLARGE_INTEGER currentTime) {
    currentTime->QuadPart = static_cast<LONGLONG>(platform::clock::Now());
}

ULONGLONG KeQueryInterruptTime() {
    return platform::clock::Now();
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
    if (frequency != nullptr)
        frequency->QuadPart = 10'000'000;
    LARGE_INTEGER value{};
    if (platform::clock::IsTestMode() || !platform::clock::IsRunning())
        value.QuadPart = static_cast<LONGLONG>(platform::clock::Now());
    else
        value.QuadPart = platform::clock::RealNsSinceBoot() / 100;
    return value;
}

void KeStallExecutionProcessor(ULONG microseconds) {
    if (platform::clock::IsTestMode())
        return;
    const std::int64_t until =
        platform::clock::MonotonicNs() + static_cast<std::int64_t>(microseconds) * 1000;
    while (platform::clock::MonotonicNs() < until)
        __builtin_ia32_pause();
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
    if (KeGetCurrentIrql() > APC_LEVEL) {
        platform::VerifierFail("KeDelayExecutionThread", "called at IRQL %u, above APC_LEVEL",
                               KeGetCurrentIrql());
        return STATUS_SUCCESS;
    }
    if (interval == nullptr)
        return STATUS_INVALID_PARAMETER;
    // A wait on an object nothing signals ends at the deadline.
    DISPATCHER_HEADER never{};
    platform::dispatcher::Initialize(&never, platform::dispatcher::kNotificationEvent, false);
    platform::dispatcher::Wait(&never, platform::dispatcher::DeadlineOf(interval));
    return STATUS_SUCCESS;
}

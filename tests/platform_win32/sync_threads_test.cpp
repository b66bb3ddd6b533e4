// Events, waits, threads of a process, sleeping and the millisecond clock on the machine clock, timer
// resolution requests and the debug output log.
#include "tests/platform_win32/win32_fixture.h"

#include "platform/kernel/ke.h"
#include "platform/kernel/ob.h"
#include "platform/kernel/ob_handles.h"
#include "platform/kernel/process.h"
#include "platform/sim/clock.h"
#include "platform/sim/program.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace win32test {
namespace {

TEST_F(Win32Test, AutoResetEventsReleaseOneWaitAndManualOnesStaySignalled) {
    HANDLE autoEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE manual = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(autoEvent, nullptr);
    ASSERT_NE(manual, nullptr);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(autoEvent));
    EXPECT_TRUE(SetEvent(autoEvent)); // signals do not count
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    CloseHandle(autoEvent);
    CloseHandle(manual);
    for (HANDLE closed : {autoEvent, manual, HANDLE(nullptr)}) {
        EXPECT_FALSE(SetEvent(closed));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST_F(Win32Test, WaitForMultipleObjectsAnyAndAll) {
    HANDLE a = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE b = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const HANDLE both[] = {a, b};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(b);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
    SetEvent(a);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT); // b was consumed
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);               // and a was left signalled
    SetEvent(a);
    SetEvent(b);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(0, both, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    const HANDLE twice[] = {a, a};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    const HANDLE withBad[] = {a, reinterpret_cast<HANDLE>(0x7777)};
    EXPECT_EQ(WaitForMultipleObjects(2, withBad, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(a);
    CloseHandle(b);
}

TEST_F(Win32Test, TimeOutsSleepAndTheMillisecondClockFollowTheMachineClock) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const DWORD start = timeGetTime();
    std::atomic<int> step{0};
    HANDLE thread = CreateThread(
        nullptr, 4096,
        [](LPVOID p) -> DWORD {
            auto* s = static_cast<std::atomic<int>*>(p);
            s->store(1);
            Sleep(5);
            s->store(2);
            return 0;
        },
        &step, 0, nullptr);
    while (step.load() != 1)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(step.load(), 1); // the test clock has not moved
    // The sleep ends once 5 ms of machine time have passed since it began (it may have begun after
    // some of the steps below).
    while (step.load() != 2 && timeGetTime() - start < 1000)
        sim::clock::advance(1);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(step.load(), 2);
    EXPECT_GE(timeGetTime() - start, 5u);

    // A timed wait ends when the clock passes its time-out, and not before.
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(event, SYNCHRONIZE, *ExEventObjectType, UserMode, &object, nullptr),
              STATUS_SUCCESS);
    std::atomic<DWORD> answer{0xAAAA};
    std::thread waiter([&] {
        sim::process::ScopedCurrent in(process_);
        answer = WaitForSingleObject(event, 3);
    });
    while (std::atomic_ref<ULONG_PTR>(static_cast<PKEVENT>(object)->Header.Waiters).load() == 0)
        std::this_thread::yield(); // blocked in its wait: its deadline is set
    sim::clock::advance(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(answer.load(), 0xAAAAu);
    sim::clock::advance(1);
    waiter.join();
    EXPECT_EQ(answer.load(), WAIT_TIMEOUT);
    ObDereferenceObject(object);
    EXPECT_EQ(SleepEx(0, TRUE), 0u);
    CloseHandle(thread);
    CloseHandle(event);
}

// A driver references the event from the handle the program passed (as usbdriver does with its client
// events); the program closes its handle while one of its threads waits: the wait goes on, and the
// driver's set ends it.
TEST_F(Win32Test, ClosingAHandleDoesNotEndAWaitOnIt) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    PVOID object = nullptr;
    ASSERT_EQ(
        ObReferenceObjectByHandle(event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr),
        STATUS_SUCCESS);
    struct Shared {
        HANDLE event;
        std::atomic<DWORD> answer{0xAAAA};
    } shared{event};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* s = static_cast<Shared*>(p);
            s->answer.store(WaitForSingleObject(s->event, INFINITE));
            return 0;
        },
        &shared, 0, nullptr);
    // Until the thread is blocked in its wait: the process's only thread of its own is then idle.
    ASSERT_TRUE(sim::process::waitUntilIdle(process_));
    EXPECT_TRUE(CloseHandle(event));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(shared.answer.load(), 0xAAAAu);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
    KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(shared.answer.load(), WAIT_OBJECT_0);
    ObDereferenceObject(object);
    CloseHandle(thread);
}

TEST_F(Win32Test, ThreadsBelongToTheCreatingProcessAndTheirHandlesSignalAtExit) {
    struct Seen {
        PEPROCESS process;
        DWORD id;
    } seen{};
    DWORD id = 0;
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* s = static_cast<Seen*>(p);
            s->process = PsGetCurrentProcess();
            s->id = GetCurrentThreadId();
            return 7;
        },
        &seen, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL));
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_TIME_CRITICAL);
    EXPECT_FALSE(SetThreadPriority(thread, 7));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(seen.process, process_);
    EXPECT_EQ(seen.id, id);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_NE(GetCurrentThreadId(), 0u);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    // A thread handle is not an event, and an event is not a thread.
    EXPECT_FALSE(SetEvent(thread));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(SetThreadPriority(event, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(event);
    CloseHandle(thread);
    // The OS thread ends just after it signalled its object.
    for (int i = 0; i < 5000 && sim::program::live().threads != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(sim::program::live().threads, 0u);
}

TEST_F(Win32Test, TimerPeriodsAreCountedPerProcessUntilTheirEnd) {
    PEPROCESS other = sim::process::create("other");
    EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
    sim::process::runInProcess(other, [] { EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR); });
    EXPECT_EQ(sim::program::live(process_).timerPeriods, 2);
    EXPECT_EQ(sim::program::live(other).timerPeriods, 1);
    EXPECT_EQ(sim::program::live().timerPeriods, 3);
    EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
    // A process ends only its own requests; what another left stays counted after it exits.
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOCANDO);
    EXPECT_EQ(timeEndPeriod(3), TIMERR_NOCANDO);
    sim::process::exitProcess(other);
    EXPECT_EQ(sim::program::live(process_).timerPeriods, 0);
    EXPECT_EQ(sim::program::live(other).timerPeriods, 1);
}

// On the simulated clock a test moves time only once every thread of the process waits: the thread then
// runs the same steps at the same machine times on every run.
TEST_F(Win32Test, IdleProcessesLetTheClockMoveDeterministically) {
    std::atomic<int> steps{0};
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    struct Shared {
        std::atomic<int>* steps;
        HANDLE stop;
    } shared{&steps, stop};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* s = static_cast<Shared*>(p);
            for (int i = 0; i < 5; ++i) {
                Sleep(2);
                s->steps->fetch_add(1);
            }
            return WaitForSingleObject(s->stop, INFINITE);
        },
        &shared, 0, nullptr);
    EXPECT_EQ(sim::program::live(process_).threads, 1u);
    std::vector<int> seen;
    for (int ms = 0; ms <= 12; ++ms) {
        ASSERT_TRUE(sim::process::waitUntilIdle(process_));
        seen.push_back(steps.load());
        sim::clock::advance(1);
    }
    EXPECT_THAT(seen, testing::ElementsAre(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 5));
    SetEvent(stop);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(sim::program::live(process_).threads, 0u);
    CloseHandle(thread);
    CloseHandle(stop);
}

// A thread that a millisecond wakes (here its time-out; a DPC's signal the same) goes on only once every
// DPC of that millisecond has run, as a processor runs its DPCs before the threads they ready: what it
// sees does not depend on host timing.
TEST_F(Win32Test, AThreadAMillisecondWokeRunsAfterThatMillisecondsDpcs) {
    struct Shared {
        KDPC slow;
        std::atomic<bool> slowDone{false};
        std::atomic<int> seenSlowDone{-1};
    } shared;
    // Due with the thread's time-out; it takes a while (real time) before it ends.
    KeInitializeDpc(
        &shared.slow,
        [](PKDPC, PVOID p, PVOID, PVOID) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
            while (std::chrono::steady_clock::now() < until) {
            }
            static_cast<Shared*>(p)->slowDone.store(true);
        },
        &shared);
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* s = static_cast<Shared*>(p);
            Sleep(1);
            s->seenSlowDone.store(s->slowDone.load() ? 1 : 0);
            return 0;
        },
        &shared, 0, nullptr);
    ASSERT_TRUE(sim::process::waitUntilIdle(process_));
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due{};
    due.QuadPart = -10'000; // 1 ms
    KeSetTimer(&timer, due, &shared.slow);
    sim::clock::advance(1);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(shared.seenSlowDone.load(), 1);
    CloseHandle(thread);
}

// An exit ends the user-mode waits of the process's threads (they fail) and its threads, at once.
TEST_F(Win32Test, AnExitEndsTheWaitsAndThreadsOfTheProcess) {
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> answer{0xAAAA};
    struct Shared {
        HANDLE never;
        std::atomic<DWORD>* answer;
    } shared{never, &answer};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* s = static_cast<Shared*>(p);
            s->answer->store(WaitForSingleObject(s->never, INFINITE));
            Sleep(100000); // fails at once too
            return 0;
        },
        &shared, 0, nullptr);
    ASSERT_TRUE(sim::process::waitUntilIdle(process_));
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(thread, SYNCHRONIZE, nullptr, UserMode, &object, nullptr),
              STATUS_SUCCESS);
    const auto start = std::chrono::steady_clock::now();
    sim::process::exitProcess(process_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(answer.load(), WAIT_FAILED);
    EXPECT_EQ(sim::program::live(process_).threads, 0u);
    EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(object);
    // Once exited, a wait fails without waiting.
    EXPECT_EQ(WaitForSingleObject(never, INFINITE), WAIT_FAILED);
}

TEST_F(Win32Test, DebugOutputIsKeptWithItsProcess) {
    sim::program::takeDebugOutput();
    OutputDebugStringA("AsioDirectSound 64 Bit\n");
    OutputDebugStringW(u"Gr\u00fc\u00dfe\n");
    OutputDebugStringA(nullptr);
    const auto lines = sim::program::takeDebugOutput();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "AsioDirectSound 64 Bit\n");
    EXPECT_EQ(lines[0].processId, sim::process::id(process_));
    EXPECT_EQ(lines[1].text, "Gr\u00fc\u00dfe\n");
    EXPECT_TRUE(sim::program::takeDebugOutput().empty());
}

} // namespace
} // namespace win32test

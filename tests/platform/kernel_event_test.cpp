// Events: notification events release every waiter and stay set; synchronization events release one
// waiter per set and reset; timed waits run on the machine clock.
#include "platform/kernel/internal/dispatcher.h"
#include "platform/kernel/kernel.h"
#include "platform/sim/clock.h"
#include "tests/support/clock_pump.h"
#include "tests/support/machine_test.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using EventTest = veska::test::MachineTest;

// Takes units of 100 ns and negates them, since a negative time-out is relative to now. A caller
// wanting 5 ms passes 5 * 10,000.
LARGE_INTEGER Relative100ns(LONGLONG units) {
    LARGE_INTEGER t{};
    t.QuadPart = -units;
    return t;
}

// Polls without blocking: STATUS_SUCCESS if the event was set, STATUS_TIMEOUT if not. A successful
// poll consumes a synchronization event, so it is not a pure read like KeReadStateEvent.
NTSTATUS WaitZero(PKEVENT event) {
    LARGE_INTEGER zero{};
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &zero);
}

TEST_F(EventTest, StateAndPreviousState) {
    struct Case {
        EVENT_TYPE type;
        BOOLEAN initial;
        NTSTATUS secondTest; // a zero-time-out wait right after a successful one
    };
    for (const Case& c :
         {Case{NotificationEvent, TRUE, STATUS_SUCCESS}, Case{SynchronizationEvent, TRUE, STATUS_TIMEOUT}}) {
        SCOPED_TRACE(c.type);
        KEVENT e;
        KeInitializeEvent(&e, c.type, c.initial);
        EXPECT_EQ(KeReadStateEvent(&e), 1);
        EXPECT_EQ(WaitZero(&e), STATUS_SUCCESS);
        // The first poll reset the synchronization event, so the second times out; the
        // notification event is still set and succeeds again.
        EXPECT_EQ(WaitZero(&e), c.secondTest);
        KeClearEvent(&e);
        EXPECT_EQ(KeReadStateEvent(&e), 0);
        // KeSetEvent and KeResetEvent return the state before the call, hence 0 then 1 for the two
        // sets and 1 then 0 for the two resets.
        EXPECT_EQ(KeSetEvent(&e, IO_NO_INCREMENT, FALSE), 0);
        EXPECT_EQ(KeSetEvent(&e, IO_NO_INCREMENT, FALSE), 1);
        EXPECT_EQ(KeResetEvent(&e), 1);
        EXPECT_EQ(KeResetEvent(&e), 0);
        EXPECT_EQ(WaitZero(&e), STATUS_TIMEOUT);
    }
}

// Starts n threads that each wait for the event without a time-out and count their release.
struct Waiters {
    std::atomic<int> released{0};
    // Counted just before the wait, so it shows that a thread is running but not that it has
    // blocked yet.
    std::atomic<int> started{0};
    std::vector<std::thread> threads;

    // The threads capture this, so the object must stay where it was built until they are joined.
    Waiters(PKEVENT e, int n) {
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([this, e] {
                started.fetch_add(1);
                EXPECT_EQ(KeWaitForSingleObject(e, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
                released.fetch_add(1);
            });
        }
        while (started.load() < n)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let them block
    }
    // Waits until at least n threads are released, giving up silently after 10 seconds. The caller
    // has to check the count itself, also for too many releases.
    void waitFor(int n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (released.load() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Joins without a limit, so a test has to release every waiter it started or the destructor
    // hangs.
    ~Waiters() {
        for (auto& t : threads)
            t.join();
    }
};

TEST_F(EventTest, NotificationEventReleasesEveryWaiter) {
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    Waiters w(&e, 4);
    EXPECT_EQ(w.released.load(), 0);
    KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
    w.waitFor(4);
    EXPECT_EQ(w.released.load(), 4);
    EXPECT_EQ(KeReadStateEvent(&e), 1);
}

TEST_F(EventTest, SynchronizationEventReleasesOneWaiterPerSet) {
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    Waiters w(&e, 3);
    KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
    w.waitFor(1);
    // waitFor(1) would also accept a second release. The pause gives a wrongly released thread
    // time to show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(w.released.load(), 1);
    EXPECT_EQ(KeReadStateEvent(&e), 0);
    // Two sets in a row while nobody took the first count once.
    KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
    // Waiting for the second release keeps the two sets apart. Without it the next set could hit
    // an event still set, the two would merge into one, and the third thread would stay blocked.
    w.waitFor(2);
    KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
    w.waitFor(3);
    EXPECT_EQ(w.released.load(), 3);
}

TEST_F(EventTest, RepeatedSetsOfASynchronizationEventDoNotAddUp) {
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
    // The event is already set, so this call changes nothing: one poll succeeds and the next times
    // out.
    KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(WaitZero(&e), STATUS_SUCCESS);
    EXPECT_EQ(WaitZero(&e), STATUS_TIMEOUT);
}

TEST_F(EventTest, TimedWaitEndsWhenTheTestClockPassesTheDeadline) {
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    // STATUS_PENDING stands for "still waiting", as the wait itself ends here with success or a
    // time-out.
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::atomic<std::uint64_t> endedAtMs{0};
    std::thread waiter([&] {
        LARGE_INTEGER timeout{};
        timeout.QuadPart = 100 * 10'000; // absolute: 100 ms after boot, however late this thread starts
        result = KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &timeout);
        endedAtMs = sim::clock::nowMs();
    });
    // Real time passes, machine time does not: the waiter stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.load(), STATUS_PENDING);
    // Stops one millisecond short of the deadline, so that ending too early is told apart from
    // ending on time.
    sim::clock::advance(99);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result.load(), STATUS_PENDING);
    sim::clock::advance(1);
    waiter.join();
    EXPECT_EQ(result.load(), STATUS_TIMEOUT);
    // Only the test moves the clock, so the waiter reads exactly 100 after it wakes.
    EXPECT_EQ(endedAtMs.load(), 100u);
}

TEST_F(EventTest, TimedWaitEndsWithSuccessWhenSetInTime) {
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread waiter([&] {
        // The test does not advance the clock, so these 5 ms cannot run out and the wait can end
        // through the event alone.
        LARGE_INTEGER timeout = Relative100ns(5 * 10'000);
        result = KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &timeout);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_EQ(result.load(), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&e), 0);
}

TEST_F(EventTest, SetPublishesTheWaitersData) {
    // Data written before KeSetEvent is visible after the wait (checked by the thread sanitizer).
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    // Deliberately a plain int: the set and the wait are all that orders the write before the
    // read.
    int payload = 0;
    std::thread producer([&] {
        payload = 42;
        KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
    });
    KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(payload, 42);
    producer.join();
}

TEST_F(EventTest, ATimedWaitOnTheTestThreadEndsWhileThePumpMovesTheClock) {
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    // The wait below blocks the test thread, which then cannot advance the clock itself, so the
    // pump has to be running first.
    veska::test::ClockPump pump;
    LARGE_INTEGER timeout = Relative100ns(40 * 10'000);
    const std::uint64_t start = sim::clock::nowMs();
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    // A lower bound, because the pump may move the clock further before this thread reads it.
    EXPECT_GE(sim::clock::nowMs() - start, 40u);
}

TEST_F(EventTest, WaitForSeveralObjects) {
    KEVENT sync, notification;
    KeInitializeEvent(&sync, SynchronizationEvent, FALSE);
    KeInitializeEvent(&notification, NotificationEvent, FALSE);
    // The order in this array decides the result index: sync is 0 and notification is 1.
    DISPATCHER_HEADER* both[] = {&sync.Header, &notification.Header};
    namespace d = platform::dispatcher;
    // The deadline is an absolute interrupt time, not an interval. Passing the current time makes
    // the call a poll.
    EXPECT_EQ(d::WaitMultiple(both, 2, false, KeQueryInterruptTime()), STATUS_TIMEOUT);
    // Any: the lowest signalled one; a synchronization event is consumed.
    KeSetEvent(&notification, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&sync, IO_NO_INCREMENT, FALSE);
    // Sync wins by its place in the array although it was set last. Taking it resets it, so the
    // same call next returns index 1.
    EXPECT_EQ(d::WaitMultiple(both, 2, false, d::kNoDeadline), STATUS_WAIT_0 + 0);
    EXPECT_EQ(d::WaitMultiple(both, 2, false, d::kNoDeadline), STATUS_WAIT_0 + 1);
    // All: not while one is missing, and then nothing is consumed.
    EXPECT_EQ(d::WaitMultiple(both, 2, true, KeQueryInterruptTime()), STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&notification), 1);
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    // The notification event is already set, so this thread is held up by sync alone until the set
    // below.
    std::thread waiter([&] { result = d::WaitMultiple(both, 2, true, d::kNoDeadline); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result.load(), STATUS_PENDING);
    KeSetEvent(&sync, IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_EQ(result.load(), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&sync), 0);
    // A timed wait for any ends on the machine clock.
    KeClearEvent(&notification);
    // Worked out before the thread starts, so a thread that starts after the advance still finds
    // its deadline passed.
    const std::uint64_t deadline = KeQueryInterruptTime() + 5 * 10'000;
    std::thread timed([&] { result = d::WaitMultiple(both, 2, false, deadline); });
    sim::clock::advance(5);
    timed.join();
    EXPECT_EQ(result.load(), STATUS_TIMEOUT);
}

TEST_F(EventTest, WaitOnSomethingElseIsCaught) {
    int notAnObject[8];
    // The filler gives the memory a header that matches no known object type.
    std::memset(notAnObject, 0x7F, sizeof notAnObject);
    // With no time-out, a call that accepted the memory could block without end; it has to refuse
    // it before waiting.
    EXPECT_EQ(KeWaitForSingleObject(notAnObject, Executive, KernelMode, FALSE, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(tookViolation({"KeWaitForSingleObject", "not an event, timer or thread"}));
}

} // namespace

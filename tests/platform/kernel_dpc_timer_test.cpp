// DPCs and timers on the machine clock: DPCs run at DISPATCH_LEVEL on the processor they target, in the
// order queued; on the test clock advance(n) fires every timer due and runs every DPC (also those
// queued by DPCs) millisecond by millisecond before it returns.
#include "platform/kernel/kernel.h"
#include "platform/sim/clock.h"
#include "platform/sim/machine.h"
#include "tests/support/machine_test.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using DpcTimerTest = veska::test::MachineTest;

// What the DPCs of a test saw, in order.
struct Journal {
    // DPC routines add lines on the processors' threads while the test takes them on its own, so
    // both sides lock.
    std::mutex mutex;
    std::vector<std::string> lines;
    // take() leaves this list alone, so its indexes count from the start of the test and stay
    // readable after the lines are taken.
    std::vector<std::thread::id> threads;

    // Writes the name and the clock, as in "t3@3", and appends "!irql" when not at DISPATCH_LEVEL.
    // Comparing the lines therefore checks order, time and IRQL together.
    void add(const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line + "@" + std::to_string(sim::clock::nowMs()) +
                        (KeGetCurrentIrql() == DISPATCH_LEVEL ? "" : "!irql"));
        threads.push_back(std::this_thread::get_id());
    }
    // Swapping empties the journal, so the next take() returns only what ran since this one.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }
};

// The DPC's context is the address of this struct, so it must stay in place and outlive any queued
// run.
struct NamedDpc {
    KDPC dpc;
    Journal* journal;
    std::string name;
    KDPC* chained = nullptr; // queued by this DPC's routine, once
};

void Record(PKDPC, PVOID context, PVOID, PVOID) {
    auto* d = static_cast<NamedDpc*>(context);
    d->journal->add(d->name);
    // Clearing the pointer after queueing keeps a second run of this DPC from queueing the chained
    // one again.
    if (d->chained != nullptr) {
        KeInsertQueueDpc(d->chained, nullptr, nullptr);
        d->chained = nullptr;
    }
}

void Init(NamedDpc& d, Journal& j, const std::string& name) {
    d.journal = &j;
    d.name = name;
    KeInitializeDpc(&d.dpc, Record, &d);
}

// Due times count units of 100 ns and a negative value means relative to now: 3 ms becomes
// -30,000.
LARGE_INTEGER RelativeMs(LONGLONG ms) {
    LARGE_INTEGER t{};
    t.QuadPart = -ms * 10'000;
    return t;
}

TEST_F(DpcTimerTest, DpcsRunInQueueOrderAtDispatchLevel) {
    Journal j;
    NamedDpc a, b, c;
    Init(a, j, "a");
    Init(b, j, "b");
    Init(c, j, "c");
    KIRQL old = 0;
    KeRaiseIrql(DISPATCH_LEVEL, &old); // queued at DISPATCH_LEVEL, as a completion routine would
    EXPECT_TRUE(KeInsertQueueDpc(&a.dpc, nullptr, nullptr));
    EXPECT_TRUE(KeInsertQueueDpc(&b.dpc, nullptr, nullptr));
    EXPECT_TRUE(KeInsertQueueDpc(&c.dpc, nullptr, nullptr));
    KeLowerIrql(old);
    sim::clock::drainDpcs();
    EXPECT_EQ(j.take(), (std::vector<std::string>{"a@0", "b@0", "c@0"}));
    // The routine ran on a processor's own thread, not on the thread that queued it.
    EXPECT_NE(j.threads[0], std::this_thread::get_id());
}

TEST_F(DpcTimerTest, QueueingTwiceOrRemovingBeforeItRuns) {
    Journal j;
    NamedDpc blocker, d;
    Init(d, j, "d");
    // A DPC that holds processor 0 until released, so that d stays queued behind it.
    KEVENT release;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    // The blocker gets its own routine and context in place of Init, so its journal pointer is not
    // used.
    KeInitializeDpc(
        &blocker.dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            LARGE_INTEGER zero{};
            // A DPC may not block, so it polls with a zero time-out and yields until the event is
            // set.
            while (KeWaitForSingleObject(context, Executive, KernelMode, FALSE, &zero) != STATUS_SUCCESS)
                std::this_thread::yield();
        },
        &release);
    EXPECT_TRUE(KeInsertQueueDpc(&blocker.dpc, nullptr, nullptr));
    EXPECT_TRUE(KeInsertQueueDpc(&d.dpc, nullptr, nullptr));
    // A DPC can be in the queue once. Insert and remove return whether they changed that, so the
    // remove below succeeds the first time and fails the second.
    EXPECT_FALSE(KeInsertQueueDpc(&d.dpc, nullptr, nullptr));
    EXPECT_TRUE(KeRemoveQueueDpc(&d.dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&d.dpc));
    EXPECT_TRUE(KeInsertQueueDpc(&d.dpc, nullptr, nullptr));
    // The event must be set before draining, because the blocker would otherwise keep spinning and
    // the drain would have no end.
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    sim::clock::drainDpcs();
    EXPECT_EQ(j.take(), std::vector<std::string>{"d@0"});
    // Once run, it can be queued again.
    EXPECT_TRUE(KeInsertQueueDpc(&d.dpc, nullptr, nullptr));
    KeFlushQueuedDpcs();
    EXPECT_EQ(j.take(), std::vector<std::string>{"d@0"});
}

TEST_F(DpcTimerTest, TargetProcessorChoosesTheThread) {
    Journal j;
    NamedDpc p0, p1, beyond;
    Init(p0, j, "p0");
    Init(p1, j, "p1");
    Init(beyond, j, "beyond");
    KeSetTargetProcessorDpc(&p1.dpc, 1);
    KeSetTargetProcessorDpc(&beyond.dpc, 7); // the machine has 2: runs on the last one
    KeInsertQueueDpc(&p0.dpc, nullptr, nullptr);
    // Draining after each insert fixes the order of the thread list. DPCs on different processors
    // could otherwise record themselves in either order.
    sim::clock::drainDpcs();
    KeInsertQueueDpc(&p1.dpc, nullptr, nullptr);
    sim::clock::drainDpcs();
    KeInsertQueueDpc(&beyond.dpc, nullptr, nullptr);
    sim::clock::drainDpcs();
    ASSERT_EQ(j.threads.size(), 3u);
    EXPECT_NE(j.threads[0], j.threads[1]);
    // Index 1 ran on processor 1 and index 2 asked for processor 7; equal threads show that the
    // request fell back to the last processor.
    EXPECT_EQ(j.threads[1], j.threads[2]);
}

TEST_F(DpcTimerTest, AdvanceRunsEverythingDueMillisecondByMillisecond) {
    Journal j;
    NamedDpc t3, t5, chainedFromT3, late;
    Init(t3, j, "t3");
    Init(t5, j, "t5");
    Init(chainedFromT3, j, "chain");
    Init(late, j, "late");
    t3.chained = &chainedFromT3.dpc;
    KTIMER timer3, timer5, timerLate;
    KeInitializeTimer(&timer3);
    KeInitializeTimer(&timer5);
    KeInitializeTimer(&timerLate);
    // The timer due at 5 ms is set before the one due at 3 ms, so the expected order can only come
    // from the due times. FALSE means the timer was not already pending.
    EXPECT_FALSE(KeSetTimer(&timer5, RelativeMs(5), &t5.dpc));
    EXPECT_FALSE(KeSetTimer(&timer3, RelativeMs(3), &t3.dpc));
    EXPECT_FALSE(KeSetTimer(&timerLate, RelativeMs(50), &late.dpc));
    sim::clock::advance(2);
    EXPECT_TRUE(j.take().empty());
    EXPECT_FALSE(KeReadStateTimer(&timer3));
    // Moves the clock from 2 to 10 ms, past both due times, in one call.
    sim::clock::advance(8);
    // Each fires at its millisecond; the DPC queued by t3's DPC runs before the next millisecond.
    EXPECT_EQ(j.take(), (std::vector<std::string>{"t3@3", "chain@3", "t5@5"}));
    EXPECT_TRUE(KeReadStateTimer(&timer3));
    EXPECT_TRUE(KeReadStateTimer(&timer5));
    EXPECT_EQ(sim::clock::nowMs(), 10u);
    EXPECT_TRUE(KeCancelTimer(&timerLate));
    EXPECT_FALSE(KeCancelTimer(&timerLate));
    EXPECT_FALSE(KeCancelTimer(&timer3)); // already fired
    // Reaches 110 ms, well past the cancelled timer's due time of 50, to show that it does not
    // fire.
    sim::clock::advance(100);
    EXPECT_TRUE(j.take().empty());
}

TEST_F(DpcTimerTest, PeriodicTimerFiresEveryPeriodUntilCancelled) {
    Journal j;
    NamedDpc tick;
    Init(tick, j, "tick");
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    // First due at 2 ms, then every 4 ms. Advancing by 14 includes the last millisecond, so the
    // ticks come at 2, 6, 10 and 14.
    KeSetTimerEx(&timer, RelativeMs(2), 4, &tick.dpc);
    sim::clock::advance(14);
    EXPECT_EQ(j.take(), (std::vector<std::string>{"tick@2", "tick@6", "tick@10", "tick@14"}));
    // Setting it again replaces the old schedule.
    EXPECT_TRUE(KeSetTimerEx(&timer, RelativeMs(1), 10, &tick.dpc));
    sim::clock::advance(11);
    EXPECT_EQ(j.take(), (std::vector<std::string>{"tick@15", "tick@25"}));
    EXPECT_TRUE(KeCancelTimer(&timer));
    sim::clock::advance(30);
    EXPECT_TRUE(j.take().empty());
}

TEST_F(DpcTimerTest, TimersCanBeWaitedOn) {
    KTIMER timer;
    KeInitializeTimerEx(&timer, NotificationTimer);
    KeSetTimer(&timer, RelativeMs(20), nullptr);
    std::atomic<std::uint64_t> releasedAt{0};
    std::thread waiter([&] {
        EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        releasedAt = sim::clock::nowMs();
    });
    sim::clock::advance(19);
    // Real time gives the waiter a chance to wake too early; the machine clock stands at 19 ms
    // meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(releasedAt.load(), 0u);
    sim::clock::advance(1);
    waiter.join();
    // The clock stays at 20 ms until the test moves it, so the waiter reads exactly 20 however
    // late its thread is scheduled.
    EXPECT_EQ(releasedAt.load(), 20u);
    // An absolute due time in the past fires at the next millisecond.
    LARGE_INTEGER past{};
    past.QuadPart = 1;
    // Setting the timer again also clears the signalled state left from the first run, which the
    // next line checks.
    KeSetTimer(&timer, past, nullptr);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    sim::clock::advance(1);
    EXPECT_TRUE(KeReadStateTimer(&timer));
}

TEST_F(DpcTimerTest, ClockQueriesFollowTheTestClock) {
    LARGE_INTEGER t0{};
    KeQuerySystemTime(&t0);
    const ULONGLONG i0 = KeQueryInterruptTime();
    LARGE_INTEGER f{};
    const LARGE_INTEGER p0 = KeQueryPerformanceCounter(&f);
    KeStallExecutionProcessor(1000); // returns at once on a test clock
    sim::clock::advance(25);
    LARGE_INTEGER t1{};
    KeQuerySystemTime(&t1);
    // 25 ms are 250,000 units of 100 ns. Had the stall moved the clock by its 1000 microseconds,
    // the difference would be 260,000.
    EXPECT_EQ(t1.QuadPart - t0.QuadPart, 250'000);
    EXPECT_EQ(KeQueryInterruptTime() - i0, 250'000u);
    // At 10 MHz one counter tick is 100 ns, so the counter moves by the same 250,000 as the two
    // clocks above.
    EXPECT_EQ(f.QuadPart, 10'000'000);
    EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart - p0.QuadPart, 250'000);
}

TEST_F(DpcTimerTest, DelayWaitsForTheMachineClock) {
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        LARGE_INTEGER interval{};
        interval.QuadPart = 10 * 10'000; // absolute: 10 ms after boot, however late this thread starts
        EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
        done = true;
    });
    // Without an advance the machine clock stays at 0, so no amount of real time may end the
    // delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
    sim::clock::advance(10);
    sleeper.join();
    EXPECT_TRUE(done.load());
}

TEST_F(DpcTimerTest, DpcReturningAtAnotherIrqlIsCaught) {
    KDPC dpc;
    // The routine lowers the IRQL and returns without restoring it, which the simulation must
    // report after the DPC.
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); }, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    sim::clock::drainDpcs();
    EXPECT_TRUE(tookViolation({"DPC", "returned at IRQL 0"}));
}

// Runs the machine on real time, where the test cannot step the clock. Checks are therefore lower
// bounds, not exact times.
class RealtimeClockTest : public veska::test::MachineTest {
protected:
    sim::MachineConfig machineConfig() const override {
        sim::MachineConfig c;
        c.clock = sim::ClockMode::Realtime;
        return c;
    }
};

TEST_F(RealtimeClockTest, TheClockTicksOnItsOwnAndFiresTimers) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    // Read before the timer is set, so the time measured cannot come out shorter than the 30 ms
    // due time.
    const std::uint64_t start = sim::clock::nowMs();
    KeSetTimer(&timer, RelativeMs(30), nullptr);
    // The 10-second limit turns a timer that does not fire into a failed check instead of a hang.
    LARGE_INTEGER generous = RelativeMs(10'000);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &generous), STATUS_SUCCESS);
    EXPECT_GE(sim::clock::nowMs() - start, 30u);
    // A timed wait ends by the machine clock alone.
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER shortWait = RelativeMs(5);
    const std::uint64_t before = sim::clock::nowMs();
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &shortWait), STATUS_TIMEOUT);
    EXPECT_GE(sim::clock::nowMs() - before, 5u);
    // A stall busy-waits in real time.
    const LONGLONG stallStart = KeQueryPerformanceCounter(nullptr).QuadPart;
    KeStallExecutionProcessor(2000);
    // 2000 microseconds are 20,000 ticks of 100 ns.
    EXPECT_GE(KeQueryPerformanceCounter(nullptr).QuadPart - stallStart, 20'000);
    sim::clock::advance(1);
    // Stepping the clock makes sense on a test clock alone; here the call has to be reported as a
    // violation.
    EXPECT_TRUE(tookViolation({"sim::clock::advance", "no test clock"}));
}

} // namespace

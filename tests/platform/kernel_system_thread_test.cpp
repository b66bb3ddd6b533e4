// System threads: run at PASSIVE_LEVEL, end by returning or by PsTerminateSystemThread (also from
// deep inside code built without exceptions), and signal their handle when they end.
#include "platform/kernel/kernel.h"
#include "platform/sim/kernel_handles.h"
#include "platform/sim/machine.h"
#include "tests/platform/kernel_thread_routines.h"
#include "tests/support/machine_test.h"

#include <atomic>

namespace {

using SystemThreadTest = veska::test::MachineTest;

// Runs system threads that park on an event, so that the tests can look at their handles before
// and after the end. Context is the shared state: step goes from 0 (not started) to 1 (running),
// then to 2 just before termination or 3 on a plain return, while -1 would mean that code ran on
// after PsTerminateSystemThread. A test creates the thread, sets go and then waits on the handle
// or shuts the machine down. That wait is needed because Context lives on the test's stack and the
// thread uses it until it ends.
struct Context {
    KEVENT go;
    std::atomic<int> step{0};
    KIRQL irql = 0xFF;
    int depth = 0;
};

// Ends the thread from `depth` calls down.
void Terminate(Context* c, int depth) {
    // The volatile pointer keeps the compiler from knowing which function is called. It cannot
    // treat the code after the call as unreachable, so the store of -1 stays in the build and can
    // expose a call that returns.
    void (*volatile terminate)(NTSTATUS) = PsTerminateSystemThread;
    if (depth == 0) {
        c->step = 2;
        terminate(STATUS_SUCCESS);
    } else {
        Terminate(c, depth - 1);
    }
    c->step = -1; // never reached
}

// Publishes its IRQL and step 1, then blocks until the test sets go. A negative depth makes it
// return normally. Zero or more ends it inside Terminate, depth + 1 frames down.
void Routine(PVOID p) {
    auto* c = static_cast<Context*>(p);
    c->irql = KeGetCurrentIrql();
    c->step = 1;
    KeWaitForSingleObject(&c->go, Executive, KernelMode, FALSE, nullptr);
    if (c->depth >= 0)
        Terminate(c, c->depth);
    c->step = 3;
}

TEST_F(SystemThreadTest, RunsTerminatesAndSignalsItsHandle) {
    struct Case {
        int depth; // -1: the routine returns
        int lastStep;
    };
    // Covers a plain return, termination from the first Terminate call, and termination through
    // five more frames that must not resume.
    for (const Case& k : {Case{-1, 3}, Case{0, 2}, Case{5, 2}}) {
        SCOPED_TRACE(k.depth);
        Context c;
        c.depth = k.depth;
        KeInitializeEvent(&c.go, NotificationEvent, FALSE);
        HANDLE h = nullptr;
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, &oa, nullptr, nullptr, Routine, &c),
                  STATUS_SUCCESS);
        ASSERT_NE(h, nullptr);
        LARGE_INTEGER zero{};
        // The thread may not have started yet, but it cannot have ended either, because go is not
        // set.
        EXPECT_EQ(ZwWaitForSingleObject(h, FALSE, &zero), STATUS_TIMEOUT);
        // Once step has left 0 the routine is known to be running, so the second zero time-out
        // wait tests a live thread and not one still starting up.
        while (c.step.load() == 0)
            std::this_thread::yield();
        EXPECT_EQ(ZwWaitForSingleObject(h, FALSE, &zero), STATUS_TIMEOUT);
        KeSetEvent(&c.go, IO_NO_INCREMENT, FALSE);
        EXPECT_EQ(ZwWaitForSingleObject(h, FALSE, nullptr), STATUS_SUCCESS);
        // step and irql are read only after the wait has seen the thread end, so nothing writes
        // them any more.
        EXPECT_EQ(c.step.load(), k.lastStep);
        EXPECT_EQ(c.irql, PASSIVE_LEVEL);
        // The end of the thread signals the handle but does not close it. The count drops only
        // with ZwClose.
        EXPECT_EQ(sim::kernel_handles::openCount(), 1u);
        EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
        EXPECT_EQ(sim::kernel_handles::openCount(), 0u);
    }
}

TEST_F(SystemThreadTest, TerminatesFromDeepInsideKernelCode) {
    // A depth of 8 gives nine Descend frames, 8 down to 0. The last one sets reached and
    // terminates, and a frame that resumed would set returned.
    DeepExit d{8, STATUS_SUCCESS, 0, 0};
    HANDLE h = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, DeepExitRoutine, &d),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwWaitForSingleObject(h, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(d.reached, 1);
    EXPECT_EQ(d.returned, 0);
    ZwClose(h);
}

TEST_F(SystemThreadTest, HandleMayBeClosedWhileTheThreadRuns) {
    Context c;
    c.depth = -1;
    KeInitializeEvent(&c.go, NotificationEvent, FALSE);
    HANDLE h = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Routine, &c),
              STATUS_SUCCESS);
    // Closing gives up only the handle. The thread is still parked on go or on its way there, and
    // c must outlive it.
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    // Must come before the shutdown, which would otherwise wait for a thread that nobody wakes.
    KeSetEvent(&c.go, IO_NO_INCREMENT, FALSE);
    // The machine's shutdown waits for the thread.
    shutDownMachine();
    EXPECT_EQ(c.step.load(), 3);
}

TEST_F(SystemThreadTest, ClosedHandlesAreInvalidAndNeverReused) {
    HANDLE first = nullptr;
    ASSERT_EQ(PsCreateSystemThread(
                  &first, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_SUCCESS);
    ZwWaitForSingleObject(first, FALSE, nullptr);
    ZwClose(first);
    // Waiting on the closed handle gives an error status, and so does closing it again. The
    // violation checked below is the one for the close.
    EXPECT_EQ(ZwWaitForSingleObject(first, FALSE, nullptr), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(first), STATUS_INVALID_HANDLE);
    EXPECT_TRUE(tookViolation({"ZwClose", "not an open kernel handle"}));
    HANDLE second = nullptr;
    ASSERT_EQ(PsCreateSystemThread(
                  &second, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_SUCCESS);
    // With a reused value, a stale copy of first would silently refer to the new thread.
    EXPECT_NE(second, first);
    ZwWaitForSingleObject(second, FALSE, nullptr);
    ZwClose(second);
}

TEST_F(SystemThreadTest, EndingAtDispatchLevelIsCaught) {
    HANDLE h = nullptr;
    ASSERT_EQ(PsCreateSystemThread(
                  &h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                  [](PVOID) {
                      // The routine returns without lowering, so the thread ends at level 2.
                      KIRQL old = 0;
                      KeRaiseIrql(DISPATCH_LEVEL, &old);
                  },
                  nullptr),
              STATUS_SUCCESS);
    // The violation arises on the other thread as it ends, so the test waits for that end before
    // looking for it.
    ZwWaitForSingleObject(h, FALSE, nullptr);
    ZwClose(h);
    EXPECT_TRUE(tookViolation({"system thread", "ended at IRQL 2"}));
}

TEST(KernelHandleLeakTest, HandlesLeftOpenAreReported) {
    {
        // Built without the fixture because the handle is left open on purpose. The machine's end
        // does not close it, so it can still be counted and reported afterwards.
        sim::Machine m;
        HANDLE h = nullptr;
        ASSERT_EQ(PsCreateSystemThread(
                      &h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
                  STATUS_SUCCESS);
    }
    EXPECT_EQ(sim::kernel_handles::openCount(), 1u);
    EXPECT_NE(sim::kernel_handles::report().find("Thread: 1"), std::string::npos)
        << sim::kernel_handles::report();
    // A new machine starts with no open handles, whatever the previous one left.
    sim::Machine next;
    EXPECT_EQ(sim::kernel_handles::openCount(), 0u);
}

} // namespace

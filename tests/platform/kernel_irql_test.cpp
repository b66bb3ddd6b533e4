// The IRQL rules the verifier enforces: levels only go up with KeRaiseIrql and down with KeLowerIrql,
// and nothing blocks or touches paged pool above APC_LEVEL.
#include "platform/kernel/kernel.h"
#include "tests/support/machine_test.h"

#include <thread>

namespace {

using IrqlTest = veska::test::MachineTest;

// Moves the thread's IRQL up and down and checks both the resulting level and the violations the
// verifier records. The level belongs to the thread: one started while the test sits at
// DISPATCH_LEVEL still reads PASSIVE_LEVEL. A forbidden call returns here instead of stopping the
// run, so tookViolation follows it with fragments its message must contain, and takes that
// violation off the record. Tests that raise the level keep the old one and lower back to it
// before they end.
TEST_F(IrqlTest, RaiseAndLowerAreTrackedPerThread) {
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL old = 0xFF;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KIRQL other = 0xFF;
    std::thread([&] { other = KeGetCurrentIrql(); }).join();
    EXPECT_EQ(other, PASSIVE_LEVEL);
    KeLowerIrql(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(KeRaiseIrqlToDpcLevel(), PASSIVE_LEVEL);
    KeLowerIrql(PASSIVE_LEVEL);
}

TEST_F(IrqlTest, LoweringAboveTheCurrentLevelIsCaught) {
    // The thread is at 0 and asks to be lowered to 2. The call is refused as well as reported, so
    // the level stays at 0.
    KeLowerIrql(DISPATCH_LEVEL);
    EXPECT_TRUE(tookViolation({"KeLowerIrql", "above the current IRQL 0"}));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(IrqlTest, RaisingBelowTheCurrentLevelIsCaught) {
    KIRQL old = 0;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // A separate variable, so that the refused raise cannot overwrite the PASSIVE_LEVEL saved in
    // old, which the last line needs.
    KIRQL again = 0;
    KeRaiseIrql(APC_LEVEL, &again);
    EXPECT_TRUE(tookViolation({"KeRaiseIrql", "below"}));
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
}

TEST_F(IrqlTest, WaitWithTimeoutAtDispatchLevelIsCaught) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KIRQL old = 0;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER timeout{};
    // Negative means relative to now, in units of 100 ns.
    timeout.QuadPart = -10'000; // 1 ms
    // Nothing has set the event yet, so the wait can only time out.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_TRUE(tookViolation({"KeWaitForSingleObject", "non-zero time-out at IRQL 2"}));
    // Without a time-out it is caught as well, and does not block.
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    // A notification event stays signalled after a satisfied wait, so the zero time-out wait below
    // still finds it set.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(tookViolation({"KeWaitForSingleObject", "without a time-out at IRQL 2"}));
    // A zero time-out only tests the object: allowed at DISPATCH_LEVEL.
    timeout.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    KeLowerIrql(old);
}

TEST_F(IrqlTest, BlockingAndPagedPoolAboveApcLevelAreCaught) {
    KIRQL old = 0;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER interval{};
    interval.QuadPart = -10'000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    EXPECT_TRUE(tookViolation({"KeDelayExecutionThread", "IRQL 2"}));
    void* paged = ExAllocatePoolWithTag(PagedPool, 32, PoolTag("Tst1"));
    EXPECT_TRUE(tookViolation({"ExAllocatePoolWithTag", "paged pool at IRQL 2"}));
    void* nonPaged = ExAllocatePoolWithTag(NonPagedPool, 32, PoolTag("Tst1"));
    // An empty list shows that nonpaged pool is allowed at DISPATCH_LEVEL. The paged violation was
    // already taken above.
    EXPECT_TRUE(takeViolations().empty());
    ExFreePoolWithTag(paged, PoolTag("Tst1"));
    ExFreePoolWithTag(nonPaged, PoolTag("Tst1"));
    KIRQL dispatch = 0;
    // dispatch receives 2, so lowering to it later stops at DISPATCH_LEVEL and not at
    // PASSIVE_LEVEL.
    KeRaiseIrql(HIGH_LEVEL, &dispatch);
    void* high = ExAllocatePoolWithTag(NonPagedPool, 32, PoolTag("Tst1"));
    EXPECT_TRUE(tookViolation({"ExAllocatePoolWithTag", "IRQL 15, above DISPATCH_LEVEL"}));
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL unused = 0;
    KeAcquireSpinLock(&lock, &unused);
    EXPECT_TRUE(tookViolation({"KeAcquireSpinLock", "IRQL 15"}));
    KeLowerIrql(dispatch);
    // This form leaves the IRQL alone and must run at DISPATCH_LEVEL, hence the lowering from 15
    // to 2 just before it.
    KeReleaseSpinLockFromDpcLevel(&lock);
    ExFreePoolWithTag(high, PoolTag("Tst1"));
    KeLowerIrql(old);
    HANDLE h = nullptr;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The refused call creates no thread, so there is no handle to close afterwards.
    EXPECT_EQ(PsCreateSystemThread(
                  &h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(tookViolation({"PsCreateSystemThread", "IRQL 2"}));
    KeLowerIrql(old);
}

} // namespace

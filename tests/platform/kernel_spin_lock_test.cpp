// Spin locks exclude between threads and raise to DISPATCH_LEVEL; misuse is caught by the verifier.
#include "platform/kernel/kernel.h"
#include "tests/support/machine_test.h"

#include <thread>
#include <vector>

namespace {

using SpinLockTest = veska::test::MachineTest;

TEST_F(SpinLockTest, ExcludesAcrossThreads) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // A plain (non-atomic) counter and a check that nobody else is inside: the sanitizers and the
    // count both see a missing exclusion.
    long counter = 0;
    int inside = 0;
    bool overlapped = false;
    constexpr int kThreads = 6;
    constexpr int kRounds = 20'000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                KIRQL old = 0;
                KeAcquireSpinLock(&lock, &old);
                if (KeGetCurrentIrql() != DISPATCH_LEVEL || ++inside != 1)
                    overlapped = true;
                ++counter;
                --inside;
                KeReleaseSpinLock(&lock, old);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(SpinLockTest, DpcLevelFormsNeedDispatchLevel) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old = 0;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeAcquireSpinLockAtDpcLevel(&lock);
    EXPECT_NE(lock, 0u);
    KeReleaseSpinLockFromDpcLevel(&lock);
    EXPECT_EQ(lock, 0u);
    KeLowerIrql(old);
    EXPECT_TRUE(takeViolations().empty());
    KeAcquireSpinLockAtDpcLevel(&lock);
    EXPECT_TRUE(tookViolation({"KeAcquireSpinLockAtDpcLevel", "not DISPATCH_LEVEL"}));
    KeReleaseSpinLockFromDpcLevel(&lock);
    EXPECT_TRUE(tookViolation({"KeReleaseSpinLockFromDpcLevel", "not DISPATCH_LEVEL"}));
}

TEST_F(SpinLockTest, MisuseIsCaught) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old = 0;
    // Releasing a lock nobody holds.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeReleaseSpinLock(&lock, old);
    EXPECT_TRUE(tookViolation({"KeReleaseSpinLock", "not held"}));
    // A second acquisition by the owner.
    KeAcquireSpinLock(&lock, &old);
    KIRQL again = 0;
    KeAcquireSpinLock(&lock, &again);
    EXPECT_TRUE(tookViolation({"KeAcquireSpinLock", "already holds"}));
    // Releasing a lock another thread holds.
    std::thread([&] {
        KeRaiseIrql(DISPATCH_LEVEL, &again);
        KeReleaseSpinLock(&lock, again);
    }).join();
    EXPECT_TRUE(tookViolation({"KeReleaseSpinLock", "another thread holds"}));
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(takeViolations().empty());
}

} // namespace

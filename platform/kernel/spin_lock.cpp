// Spin locks: the lock word holds 0 when free, else the owner's thread token. Acquiring raises to
// DISPATCH_LEVEL and spins (pause, then yield) on a compare-exchange with acquire ordering; releasing
// stores 0 with release ordering. The verifier reports a recursive acquisition, a release of a lock the
// caller does not hold, and the wrong IRQL.
#include "platform/kernel/internal/irql.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/ke.h"

#include <atomic>
#include <thread>

namespace {

// Spins before each yield of the processor.
constexpr int kSpinsPerYield = 64;

// Returns false (the lock untouched) for a recursive acquisition.
bool Acquire(PKSPIN_LOCK lock, const char* call) {
    std::atomic_ref<KSPIN_LOCK> word(*lock);
    const std::uintptr_t me = platform::irql::ThreadToken();
    if (word.load(std::memory_order_relaxed) == me) {
        platform::VerifierFail(call, "acquires spin lock %p that the calling thread already holds",
                               static_cast<void*>(lock));
        return false;
    }
    int spins = 0;
    for (;;) {
        KSPIN_LOCK expected = 0;
        if (word.compare_exchange_weak(expected, me, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
        if (++spins < kSpinsPerYield) {
            __builtin_ia32_pause();
        } else {
            spins = 0;
            std::this_thread::yield();
        }
    }
}

void Release(PKSPIN_LOCK lock, const char* call) {
    std::atomic_ref<KSPIN_LOCK> word(*lock);
    const std::uintptr_t me = platform::irql::ThreadToken();
    const KSPIN_LOCK owner = word.load(std::memory_order_relaxed);
    if (owner == 0)
        platform::VerifierFail(call, "releases spin lock %p, which is not held", static_cast<void*>(lock));
    else if (owner != me)
        platform::VerifierFail(call, "releases spin lock %p, which another thread holds",
                               static_cast<void*>(lock));
    else
        word.store(0, std::memory_order_release);
}

} // namespace

void KeInitializeSpinLock(PKSPIN_LOCK lock) {
    std::atomic_ref<KSPIN_LOCK>(*lock).store(0, std::memory_order_release);
}

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
    KIRQL old = KeGetCurrentIrql();
    if (old > DISPATCH_LEVEL)
        platform::VerifierFail("KeAcquireSpinLock", "called at IRQL %u, above DISPATCH_LEVEL", old);
    else
        platform::irql::Set(DISPATCH_LEVEL);
    Acquire(lock, "KeAcquireSpinLock");
    *oldIrql = old;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql) {
    Release(lock, "KeReleaseSpinLock");
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
        platform::VerifierFail("KeReleaseSpinLock", "called at IRQL %u, not DISPATCH_LEVEL",
                               KeGetCurrentIrql());
    if (oldIrql > KeGetCurrentIrql())
        platform::VerifierFail("KeReleaseSpinLock", "returns to IRQL %u above the current IRQL %u", oldIrql,
                               KeGetCurrentIrql());
    else
        platform::irql::Set(oldIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
        platform::VerifierFail("KeAcquireSpinLockAtDpcLevel", "called at IRQL %u, not DISPATCH_LEVEL",
                               KeGetCurrentIrql());
    Acquire(lock, "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
        platform::VerifierFail("KeReleaseSpinLockFromDpcLevel", "called at IRQL %u, not DISPATCH_LEVEL",
                               KeGetCurrentIrql());
    Release(lock, "KeReleaseSpinLockFromDpcLevel");
}

// The interrupt request level of each thread. A thread starts at PASSIVE_LEVEL; spin locks and DPC
// processors raise it. Raising below or lowering above the current level is reported by the verifier.
#include "platform/kernel/internal/irql.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/ke.h"

#include <atomic>

namespace {

thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local std::uintptr_t t_token = 0;
std::atomic<std::uintptr_t> g_nextToken{1};

} // namespace

namespace platform::irql {

void Set(KIRQL irql) {
    t_irql = irql;
}

std::uintptr_t ThreadToken() {
    if (t_token == 0)
        t_token = g_nextToken.fetch_add(1, std::memory_order_relaxed);
    return t_token;
}

} // namespace platform::irql

KIRQL KeGetCurrentIrql() {
    return t_irql;
}

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
    KIRQL old = t_irql;
    if (newIrql < old)
        platform::VerifierFail("KeRaiseIrql", "raises to IRQL %u below the current IRQL %u", newIrql, old);
    else if (newIrql > HIGH_LEVEL)
        platform::VerifierFail("KeRaiseIrql", "raises to IRQL %u, beyond HIGH_LEVEL", newIrql);
    else
        t_irql = newIrql;
    if (oldIrql != nullptr)
        *oldIrql = old;
}

void KeLowerIrql(KIRQL newIrql) {
    if (newIrql > t_irql)
        platform::VerifierFail("KeLowerIrql", "lowers to IRQL %u above the current IRQL %u", newIrql, t_irql);
    else
        t_irql = newIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old = PASSIVE_LEVEL;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

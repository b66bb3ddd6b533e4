// Injected failures of Port Class calls (internal/faults.h). Each point keeps the calls to let pass
// and the failures still due; a call takes one of them with a compare-and-swap loop, so that calls on
// several threads take each failure exactly once.
#include "platform/portcls/internal/faults.h"

#include "platform/kernel/internal/machine_hooks.h"

#include <atomic>

namespace platform::portcls {
namespace {

struct Fault {
    std::atomic<ULONG> skip{0};
    std::atomic<ULONG> count{0};
    std::atomic<NTSTATUS> status{STATUS_SUCCESS};
};

Fault g_faults[static_cast<ULONG>(FaultPoint::Count)];

const bool g_registered = [] {
    platform::RegisterMachineHook({"Port Class faults", 421, &ClearFaults, &ClearFaults});
    return true;
}();

// Takes one unit from counter when it is above 0.
bool TakeOne(std::atomic<ULONG>& counter) {
    ULONG value = counter.load(std::memory_order_acquire);
    while (value != 0)
        if (counter.compare_exchange_weak(value, value - 1, std::memory_order_acq_rel))
            return true;
    return false;
}

} // namespace

void ArmFault(FaultPoint point, NTSTATUS status, ULONG skip, ULONG count) {
    Fault& f = g_faults[static_cast<ULONG>(point)];
    f.count.store(0, std::memory_order_release);
    f.status.store(status, std::memory_order_release);
    f.skip.store(skip, std::memory_order_release);
    f.count.store(count, std::memory_order_release);
}

void ClearFaults() {
    for (Fault& f : g_faults) {
        f.count.store(0, std::memory_order_release);
        f.skip.store(0, std::memory_order_release);
    }
}

NTSTATUS InjectedFault(FaultPoint point) {
    Fault& f = g_faults[static_cast<ULONG>(point)];
    if (f.count.load(std::memory_order_acquire) == 0 || TakeOne(f.skip))
        return STATUS_SUCCESS;
    return TakeOne(f.count) ? f.status.load(std::memory_order_acquire) : STATUS_SUCCESS;
}

} // namespace platform::portcls

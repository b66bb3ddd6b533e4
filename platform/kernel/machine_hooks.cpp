// The registry of machine hooks. Areas register from static initialisers, so the list is a
// function-local static (constructed on first use, whatever the order of initialisation).
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/machine_hooks_run.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

struct Registry {
    std::mutex mutex; // guards hooks, booted
    std::vector<platform::MachineHook> hooks;
    std::vector<platform::MachineHook> booted; // in boot order
};

Registry& TheRegistry() {
    static Registry r;
    return r;
}

} // namespace

namespace platform {

void RegisterMachineHook(const MachineHook& hook) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.hooks.push_back(hook);
}

namespace hooks {

void BootAll() {
    Registry& r = TheRegistry();
    std::vector<MachineHook> order;
    {
        std::lock_guard lock(r.mutex);
        order = r.hooks;
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const MachineHook& a, const MachineHook& b) { return a.order < b.order; });
    for (const MachineHook& h : order) {
        if (h.boot != nullptr)
            h.boot();
        std::lock_guard lock(r.mutex);
        r.booted.push_back(h);
    }
}

void ShutdownAll() {
    Registry& r = TheRegistry();
    std::vector<MachineHook> order;
    {
        std::lock_guard lock(r.mutex);
        order.swap(r.booted);
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it)
        if (it->shutdown != nullptr)
            it->shutdown();
}

} // namespace hooks
} // namespace platform

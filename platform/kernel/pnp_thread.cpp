// The Plug and Play thread: a work thread of the machine (internal/pnp_work_thread.h) that runs the
// manager's work one item at a time, at PASSIVE_LEVEL. Other threads post work
// (IoInvalidateDeviceRelations, buses reporting devices, handles closing) or run it and wait (sim::pnp).
// Booted after the power manager's delivery thread and shut down before it, so that power requests
// still flow while the tree is torn down: at shutdown it takes no new work, runs what is queued, then
// tears the tree down.
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/pnp_manager.h"
#include "platform/kernel/internal/pnp_work_thread.h"

namespace platform::pnp {
namespace {

WorkThread g_thread("Plug and Play manager");

void Boot() {
    g_thread.Start();
}
void Shutdown() {
    g_thread.Stop([] { TearDownTree(); });
}

const bool g_registered = [] {
    platform::RegisterMachineHook({"Plug and Play manager", 410, &Boot, &Shutdown});
    return true;
}();

} // namespace

bool OnPnpThread() {
    return g_thread.OnThread();
}
bool PostToPnpThread(std::function<void()> work) {
    return g_thread.Post(std::move(work));
}
bool RunOnPnpThread(const std::function<void()>& work) {
    return g_thread.RunAndWait(work);
}
void WaitIdle() {
    g_thread.WaitIdle();
}

} // namespace platform::pnp

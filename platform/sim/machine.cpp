// Booting and tearing down the simulated machine. Boot: a fresh kernel log, pool accounting and handle
// report, the clock, the DPC processors, then the areas' hooks in ascending order. Teardown: the hooks'
// shutdown in descending order, the system threads, the clock, the remaining DPCs, the DPC processors,
// the timers and the handles left open (their report stays readable, as does the pool's).
#include "platform/sim/machine.h"

#include "platform/kernel/internal/dpc_queue.h"
#include "platform/kernel/internal/kernel_handles.h"
#include "platform/kernel/internal/kernel_log_store.h"
#include "platform/kernel/internal/kernel_thread.h"
#include "platform/kernel/internal/machine_clock.h"
#include "platform/kernel/internal/machine_hooks_run.h"
#include "platform/kernel/internal/pool_accounting.h"
#include "platform/kernel/internal/timer_queue.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace sim {
namespace {

std::atomic<Machine*> g_current{nullptr};

} // namespace

Machine::Machine(const MachineConfig& config) : config_(config) {
    if (config_.processors == 0)
        config_.processors = 1;
    Machine* expected = nullptr;
    if (!g_current.compare_exchange_strong(expected, this)) {
        std::fprintf(stderr, "sim::Machine: another machine is already running in this process\n");
        std::abort();
    }
    platform::klog::Reset();
    platform::pool::Boot();
    platform::khandle::Boot();
    platform::timers::Reset();
    platform::clock::Boot(config_.clock == ClockMode::Test);
    platform::dpc::Start(config_.processors, config_.clock == ClockMode::Realtime);
    platform::hooks::BootAll();
}

Machine::~Machine() {
    platform::hooks::ShutdownAll();
    platform::kthread::JoinAll();
    platform::clock::Shutdown();
    platform::dpc::Stop();
    platform::timers::Reset();
    platform::khandle::CloseAllAtShutdown();
    g_current.store(nullptr);
}

Machine* Machine::current() {
    return g_current.load();
}

} // namespace sim

// timeGetTime over the machine clock; timeBeginPeriod/timeEndPeriod as a count per process and period.
#include "platform/win32/mm_time.h"
#include "platform/kernel/internal/machine_clock.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/process.h"
#include "platform/win32/internal/user_accounting.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

std::mutex g_lock; // guards g_periods
// (process id, period in ms) -> requests not yet ended. Kept after the process exits, for the accounting,
// until the machine boots again.
std::map<std::pair<ULONG, UINT>, long> g_periods;

ULONG CurrentProcessId() {
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId()));
}

void Boot() {
    std::lock_guard lock(g_lock);
    g_periods.clear();
}

struct RegisterHook {
    RegisterHook() { platform::RegisterMachineHook({"timer periods", 510, &Boot, nullptr}); }
} g_hook;

} // namespace

DWORD timeGetTime() {
    return static_cast<DWORD>(platform::clock::Now() / platform::clock::kTicksPerMs);
}

MMRESULT timeBeginPeriod(UINT periodMs) {
    if (periodMs == 0)
        return TIMERR_NOCANDO;
    std::lock_guard lock(g_lock);
    ++g_periods[{CurrentProcessId(), periodMs}];
    return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT periodMs) {
    std::lock_guard lock(g_lock);
    auto it = g_periods.find({CurrentProcessId(), periodMs});
    if (it == g_periods.end())
        return TIMERR_NOCANDO;
    if (--it->second == 0)
        g_periods.erase(it);
    return TIMERR_NOERROR;
}

namespace platform::win32 {

long TimerPeriodsHeld(ULONG processId) {
    std::lock_guard lock(g_lock);
    long held = 0;
    for (const auto& [key, count] : g_periods)
        if (processId == 0 || key.first == processId)
            held += count;
    return held;
}

} // namespace platform::win32

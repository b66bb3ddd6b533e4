// timeGetTime over the machine clock; timeBeginPeriod/timeEndPeriod as a count per period.
#include "platform/win32/mm_time.h"
#include "platform/kernel/internal/machine_clock.h"
#include "platform/win32/internal/user_accounting.h"

#include <map>
#include <mutex>

namespace {

std::mutex g_lock;              // guards g_periods
std::map<UINT, long> g_periods; // period (ms) -> outstanding requests

} // namespace

DWORD timeGetTime() {
    return static_cast<DWORD>(platform::clock::Now() / platform::clock::kTicksPerMs);
}

MMRESULT timeBeginPeriod(UINT periodMs) {
    if (periodMs == 0)
        return TIMERR_NOCANDO;
    std::lock_guard lock(g_lock);
    ++g_periods[periodMs];
    return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT periodMs) {
    std::lock_guard lock(g_lock);
    auto it = g_periods.find(periodMs);
    if (it == g_periods.end())
        return TIMERR_NOCANDO;
    if (--it->second == 0)
        g_periods.erase(it);
    return TIMERR_NOERROR;
}

namespace platform::win32 {

long TimerPeriodsHeld() {
    std::lock_guard lock(g_lock);
    long held = 0;
    for (const auto& [period, count] : g_periods)
        held += count;
    return held;
}

} // namespace platform::win32

// Platform-internal: what the user-mode layer keeps for the sim API (platform/sim/program.h): the debug
// output log, the timer resolution count, the device information sets and HID preparsed data alive. Not for
// system code.
#pragma once

#include "platform/kernel/nt_types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::win32 {

struct DebugLine {
    std::uint32_t processId;
    std::string text; // UTF-8
};
std::vector<DebugLine> TakeDebugOutput();
// timeBeginPeriod requests not yet ended, of one process (by id) or of all (0).
long TimerPeriodsHeld(ULONG processId = 0);
std::size_t LiveDeviceInfoSets();
std::size_t LivePreparsedData();

} // namespace platform::win32

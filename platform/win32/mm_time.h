// The millisecond clock and the timer resolution requests of the multimedia timer services.
#pragma once

#include "platform/win32/win_types.h"

using MMRESULT = UINT;
inline constexpr MMRESULT TIMERR_NOERROR = 0;
inline constexpr MMRESULT TIMERR_NOCANDO = 97;

// Milliseconds of the machine clock since the machine booted, wrapping after 2^32 ms.
DWORD timeGetTime();
// Each request of a period (>= 1 ms) is counted until its timeEndPeriod; the count belongs to the OS
// process, not to a machine or a module. TIMERR_NOCANDO for period 0 and for an end without a begin.
MMRESULT timeBeginPeriod(UINT periodMs);
MMRESULT timeEndPeriod(UINT periodMs);

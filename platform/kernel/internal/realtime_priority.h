// Platform-internal: real-time scheduling for the machine's own timing threads (the real-time clock's
// thread and the DPC processors), so that host load delays them less. Asked for only when the machine
// runs on the real-time clock; a host that does not allow it (no privilege, a zero real-time limit)
// leaves the thread at its normal priority. Not for system code.
#pragma once

namespace platform::rt {

// SCHED_FIFO levels of the host (1..99): the clock above the DPCs, so that a tick is never held up
// by the work it releases.
inline constexpr int kClockPriority = 60;
inline constexpr int kDpcPriority = 55;

// Moves the calling thread to real-time scheduling at `priority`; false (and the thread unchanged)
// when the host refuses.
bool RaiseCallingThread(int priority);

} // namespace platform::rt

// The control panel in the rig: audiopanel.exe started in a process of its own once the streams have
// ended, worked by the rig as a user works it: the panel opened from its tray icon, the buffer size
// chosen from its Latency menu (no stream runs then), strip 0's fader moved, strip 0 muted and unmuted,
// the window hidden and brought up again by an ASIO host's controlPanel. What the panel shows is
// reported beside what the device's registers hold, and the window's picture is written.
//
// The panel starts with its factory settings ("/default"), so every run begins alike whatever the
// registry file kept. On the simulated clock the machine time moves only while the panel waits for it
// (its pauses after register writes), as for every client of the rig.
#pragma once

#include "rig/machine_time.h"
#include "rig/run_report.h"
#include "rig/simulated_pc.h"

#include <string>

namespace rig {

// Runs the panel session on the device; its lines and problems go to the report, the picture to
// picturePath. withAsioHost: an ASIO host (asio-host --control-panel) brings the hidden panel up.
void runPanelSession(MachineTime& time, PluggedDevice& device, const std::string& picturePath,
                     const std::string& hostReportPath, bool withAsioHost, RunReport* report);

} // namespace rig

// One run of the rig: boot, plug, configure, stream with the events asked for, unplug, account, report.
#pragma once

#include "rig/rig_options.h"

namespace rig {

// Runs the rig and prints its report; the process exit status (0: nothing lost or left behind).
int runRig(const RigOptions& options);

} // namespace rig

// The rig's verdict on a run: what of its measurements is a problem. Loss is anything the listener
// would miss: frames missing or silent inside a stream (test_signal.h), on the way out (what the device
// played) or back (what came back through the loop-back); device underruns and overruns outside a
// stream's start or stop; corruption; memory or objects left after the devices went. A stream that an
// unplug ended before any of it came back is judged by what the device played of it.
#pragma once

#include "rig/run_report.h"
#include "rig/signal_stream.h"

namespace rig {

// A path's stream as the verdict sees it; unpluggedWhileStreaming: an unplug ended it.
PathSummary summarizeStream(const SignalStream& signal, bool unpluggedWhileStreaming);

// Adds a problem to the report for everything lost, damaged or left behind.
void judge(RunReport* report);

} // namespace rig

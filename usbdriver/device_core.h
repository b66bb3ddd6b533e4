// The device core's routines (the record itself is common/device_core.h). This file grows with the
// device core; for now it holds the client events that the stream engine signals.
#pragma once

#include "common/device_core.h"
#include "platform/kernel/nt_types.h"

// Sets the ASIO period event when a client holds one (no priority increment, no wait). Answers 1 when
// it signalled, 0 when no event is held. DISPATCH_LEVEL, with the engine's inputLock held (the event
// pointer is exchanged under that lock).
ULONG SignalAsioPeriodEvent(DeviceCore* core);

// Sets the panel's input-lost event when one is held. <= DISPATCH_LEVEL.
void SignalInputLostEvent(DeviceCore* core);

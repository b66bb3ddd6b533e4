// The engine's settings of sample rate and buffer count: each stores the new value in the engine (the
// running value), its configuration and the status block, and restarts the isochronous streams when
// they run. PASSIVE_LEVEL; callers serialise them with the other engine operations.
#pragma once

#include "common/stream_engine.h"
#include "platform/kernel/nt_types.h"

// STATUS_UNSUCCESSFUL without a status block, STATUS_INVALID_PARAMETER for a count outside 2..10. With
// no channel active and the streams idle the count is only stored; otherwise the streams restart with
// it. A failed restart is answered (the count stays stored, the streams stay down).
NTSTATUS SetEngineBufferCount(StreamEngine* engine, ULONG count);

// STATUS_INVALID_PARAMETER for a rate outside the table. The format word is stored. The current rate
// changes nothing more; another rate stops the streams, sends the rate to the device and starts the
// streams again (also when none ran). A rate the device refuses is not taken: the engine goes on at
// the old rate and the answer is STATUS_DEVICE_DATA_ERROR.
NTSTATUS SetEngineSampleRate(StreamEngine* engine, ULONG rate, ULONG format);

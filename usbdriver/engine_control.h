// The stream engine's control lock: a passive-level mutex (StreamEngine::controlLock, a synchronization
// event signalled while free, set up by InitStreamEngine). It serialises every operation that starts,
// stops or reconfigures the streams (channels, rate, buffer size and count, restarts), the request
// handlers and link commands that reach them, and the teardown. Not recursive: the plain operations
// take it themselves, their ...Locked forms are for callers that hold it. PASSIVE_LEVEL.
#pragma once

#include "platform/kernel/ke.h"
#include "usbdriver/stream_engine_record.h"

inline void AcquireEngineControl(StreamEngine* engine) {
    KeWaitForSingleObject(&engine->controlLock, Executive, KernelMode, FALSE, nullptr);
}

inline void ReleaseEngineControl(StreamEngine* engine) {
    KeSetEvent(&engine->controlLock, IO_NO_INCREMENT, FALSE);
}

class EngineControlGuard {
public:
    explicit EngineControlGuard(StreamEngine* engine) : engine_(engine) { AcquireEngineControl(engine_); }
    ~EngineControlGuard() { ReleaseEngineControl(engine_); }
    EngineControlGuard(const EngineControlGuard&) = delete;
    EngineControlGuard& operator=(const EngineControlGuard&) = delete;

private:
    StreamEngine* engine_;
};

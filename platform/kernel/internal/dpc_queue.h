// Platform-internal: the machine's DPC processors. Each processor is a thread that runs the DPCs queued
// to it in FIFO order at DISPATCH_LEVEL. Not for system code.
#pragma once

#include <cstddef>

namespace platform::dpc {

// realtime: the processors ask for real-time scheduling (the machine runs on the real-time clock).
void Start(unsigned processors, bool realtime);
// Whether every processor got it.
bool HasRealtimePriority();
// The processors of the running machine (0 when none runs).
unsigned ProcessorCount();
// Runs what is still queued, then stops the threads.
void Stop();
// Returns once no DPC is queued or running (also those queued by DPCs meanwhile).
void Drain();
bool OnDpcThread();
// Pool free check: a DPC queued inside freed memory is reported and taken off its queue.
void ForgetQueuedIn(const void* start, std::size_t length, const char* call);

} // namespace platform::dpc

// Platform-internal: the OS threads that run user-mode code of simulated processes (CreateThread, and
// the first thread of a started program). Each has a thread object: a dispatcher header signalled once
// the thread has ended, its id, its recorded priority and its exit code. The machine's shutdown waits
// for these threads to end (and reports those that do not). Not for system code.
#pragma once

#include "platform/win32/win_types.h"

#include <functional>

namespace platform::win32 {

struct ThreadBody {
    DISPATCHER_HEADER header; // first: waits see the object as a dispatcher object
    DWORD id;
    LONG priority;  // atomic_ref
    DWORD exitCode; // atomic_ref; written before the header is signalled
};

// A thread object not yet signalled, with one reference for the caller (ObDereferenceObject); null when
// the pool is out.
ThreadBody* NewThreadObject();
// Runs fn on a new OS thread bound to process, then `exited` (may be empty), then signals the thread
// object; the thread holds its own reference on the object while it runs.
void RunUserThread(ThreadBody* thread, PEPROCESS process, std::function<DWORD()> fn,
                   std::function<void()> exited = {});
// The live user threads (started and not yet ended).
std::size_t RunningUserThreads();

} // namespace platform::win32

// Platform-internal: threads bound to user processes (process_threads.cpp). A thread is bound to a
// process for a scope (ScopedBinding); while bound, the process is current for everything the thread
// calls, and the thread's stack, above the point where the thread entered the kernel, is user memory
// of the process (a stack variable of user code may be handed to a driver, a driver's own locals may
// not). A process's own threads (those the process layer starts for it: CreateThread, a program's
// first thread, sim::process::startThread) are counted and watched: the machine can tell when every
// one of them is blocked in a platform wait that nothing but machine time can end (idle), and a
// process that exits waits for them to end. Not for system code.
#pragma once

#include "platform/kernel/internal/dispatcher.h"
#include "platform/kernel/internal/process_state.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform::process {

enum class Binding : std::uint8_t {
    Own,  // one of the process's threads, bound for its whole life
    Lent, // another thread acting in the process for a while (the rig's and the tests' calls)
};

struct ThreadRecord {
    PEPROCESS process = nullptr;
    Binding binding = Binding::Lent;
    bool registered = false;     // in the process's stack index
    std::uintptr_t stackLow = 0; // the thread's stack: [stackLow, stackHigh)
    std::uintptr_t stackHigh = 0;
    std::atomic<std::uintptr_t> kernelEntry{0}; // frame where the thread entered the kernel (0: none)
    dispatcher::ThreadWatch watch;              // own threads
    ThreadRecord* saved = nullptr;              // the thread's binding before this one
    PEPROCESS savedProcess = nullptr;
};

// Binds the calling thread to process for the scope (nests). The binding holds a reference on the
// process. An Own binding must be the outermost binding of the thread.
class ScopedBinding {
public:
    explicit ScopedBinding(PEPROCESS process, Binding binding = Binding::Lent);
    ~ScopedBinding();
    ScopedBinding(const ScopedBinding&) = delete;
    ScopedBinding& operator=(const ScopedBinding&) = delete;

private:
    ThreadRecord record_;
};

// Marks, for the scope, where the calling thread entered the kernel (frame: the entry routine's
// __builtin_frame_address(0)); stack memory below it is kernel memory. Nests: the outermost mark holds.
class KernelEntry {
public:
    explicit KernelEntry(void* frame);
    ~KernelEntry();
    KernelEntry(const KernelEntry&) = delete;
    KernelEntry& operator=(const KernelEntry&) = delete;

private:
    bool marked_ = false;
};

// A thread of the process is about to start: it counts among the process's running threads from now
// on, until its Own binding (which must follow) ends.
void ExpectThread(PEPROCESS process);

// True when [address, address + length) lies in the user part of the stack of a thread bound to s's
// process.
bool InBoundStack(ProcessState* s, std::uintptr_t address, std::size_t length);

// The process's own threads that have not ended.
std::size_t LiveThreads(PEPROCESS process);
// True when every own thread of the process is blocked in a wait nothing can end but machine time, or
// has ended (also when it has none).
bool ThreadsIdle(PEPROCESS process);
// Waits up to realTimeoutMs of real time until every own thread of the process but the calling one has
// ended; the number still running.
std::size_t WaitForThreadsToEnd(PEPROCESS process, std::uint32_t realTimeoutMs);

} // namespace platform::process

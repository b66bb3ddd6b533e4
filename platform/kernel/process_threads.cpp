// Threads bound to user processes (contract in internal/process_threads.h): the binding itself, the
// process's index of the stacks of its bound threads (ordered by base, so that finding the stack that
// holds an address takes logarithmic time), its own threads with their wait watches, and the idle check.
#include "platform/kernel/internal/process_threads.h"

#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/ob.h"

#include <chrono>
#include <pthread.h>

namespace platform::process {
namespace {

// Head of a chain linked through saved, from the innermost binding to the outermost.
thread_local ThreadRecord* t_record = nullptr; // the calling thread's innermost binding

// The calling thread's stack, [*low, *high).
void ThreadStack(std::uintptr_t* low, std::uintptr_t* high) {
    thread_local std::uintptr_t t_low = 0, t_high = 0;
    // Zero means not yet known. If the query fails both bounds stay 0, so the next call asks again
    // and ScopedBinding indexes no stack.
    if (t_high == 0) {
        pthread_attr_t attr;
        void* base = nullptr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &base, &size);
            pthread_attr_destroy(&attr);
        }
        t_low = reinterpret_cast<std::uintptr_t>(base);
        t_high = t_low + size;
    }
    *low = t_low;
    *high = t_high;
}

} // namespace

// The process's index and thread set keep pointers into this object, so it must stay in place
// until its destructor, which must run on the same thread, innermost binding first.
ScopedBinding::ScopedBinding(PEPROCESS process, Binding binding) {
    ThreadRecord& r = record_;
    r.process = process;
    r.binding = binding;
    r.saved = t_record;
    r.savedProcess = BoundProcess();
    ObReferenceObject(process);
    SetBoundProcess(process);
    t_record = &r;
    ProcessState* s = StateOf(process, "ScopedBinding");
    if (!s || s->system)
        return;
    if (binding == Binding::Own && r.saved != nullptr)
        platform::VerifierFail("ScopedBinding", "a thread of process '%s' is already bound to a process",
                               s->name.c_str());
    ThreadStack(&r.stackLow, &r.stackHigh);
    // A thread bound to the same process already has its stack in the index.
    bool alreadyIndexed = false;
    // The index is keyed by stack base: a second entry would replace the outer binding's, and the
    // inner destructor would then erase it. The whole chain is walked because bindings may nest as
    // A, B, A.
    for (ThreadRecord* outer = r.saved; outer != nullptr && !alreadyIndexed; outer = outer->saved)
        alreadyIndexed = outer->process == process && outer->registered;
    std::lock_guard lock(s->threadLock);
    if (!alreadyIndexed && r.stackHigh != 0) {
        s->stacks[r.stackLow] = &r;
        r.registered = true;
    }
    if (binding == Binding::Own) {
        r.watch.lock = &s->threadLock;
        r.watch.exitSignal = &s->exitSignal;
        s->threads.insert(&r);
        // The thread moves from starting to threads under one lock, so their sum never dips. The
        // test keeps the count from wrapping when no ExpectThread came before.
        if (s->starting > 0)
            --s->starting;
        dispatcher::SetThreadWatch(&r.watch);
    }
}

ScopedBinding::~ScopedBinding() {
    ThreadRecord& r = record_;
    ProcessState* s = r.process->state;
    const bool own = r.binding == Binding::Own && s != nullptr && !s->system;
    if (s != nullptr && (r.registered || own)) {
        std::lock_guard lock(s->threadLock);
        if (r.registered)
            s->stacks.erase(r.stackLow);
        if (own) {
            // The watch lies inside this record, so the dispatcher must let go of it before the
            // record dies.
            dispatcher::SetThreadWatch(nullptr);
            s->threads.erase(&r);
            s->threadEnded.notify_all();
        }
    }
    t_record = r.saved;
    SetBoundProcess(r.savedProcess);
    // Must follow the erase and the release of threadLock: ReapIfDone takes that lock and gives up
    // while threads remain. The binding's reference is dropped last, so the process outlives this
    // call.
    if (own)
        ReapIfDone(r.process); // an exited process waits for its last thread to end
    ObDereferenceObject(r.process);
}

// Only the outermost entry stores its frame; nested ones leave marked_ unset, so their destructors
// don't clear it early.
KernelEntry::KernelEntry(void* frame) {
    ThreadRecord* r = t_record;
    if (r != nullptr && r->kernelEntry.load(std::memory_order_relaxed) == 0) {
        r->kernelEntry.store(reinterpret_cast<std::uintptr_t>(frame), std::memory_order_release);
        marked_ = true;
    }
}

KernelEntry::~KernelEntry() {
    if (marked_)
        t_record->kernelEntry.store(0, std::memory_order_release);
}

void ExpectThread(PEPROCESS process) {
    ProcessState* s = StateOf(process, "ExpectThread");
    if (!s || s->system)
        return;
    std::lock_guard lock(s->threadLock);
    ++s->starting;
}

// Finds the last stack whose base is at or below address. With stacks at 0x1000 to 0x5000 and from
// 0x9000, address 0x4000 selects the first, and a length up to 0x1000 fits. Comparing with the
// space left avoids overflow in address + length.
bool InBoundStack(ProcessState* s, std::uintptr_t address, std::size_t length) {
    std::lock_guard lock(s->threadLock);
    auto it = s->stacks.upper_bound(address);
    if (it == s->stacks.begin())
        return false;
    const ThreadRecord* r = std::prev(it)->second;
    const std::uintptr_t entry = r->kernelEntry.load(std::memory_order_acquire);
    // Stacks grow downwards, so during a kernel call the part below the entry frame holds the
    // kernel's own frames and is refused.
    const std::uintptr_t low = entry != 0 ? entry : r->stackLow;
    return address >= low && address < r->stackHigh && length <= r->stackHigh - address;
}

std::size_t LiveThreads(PEPROCESS process) {
    ProcessState* s = StateOf(process, "LiveThreads");
    if (!s)
        return 0;
    std::lock_guard lock(s->threadLock);
    return s->threads.size() + s->starting;
}

bool ThreadsIdle(PEPROCESS process) {
    ProcessState* s = StateOf(process, "ThreadsIdle");
    if (!s)
        return true;
    std::lock_guard lock(s->threadLock);
    if (s->starting != 0)
        return false;
    // A blocked thread still counts as busy if its wait could end; a process without threads is
    // idle.
    for (const ThreadRecord* r : s->threads)
        if (!r->watch.blocked || dispatcher::CouldEnd(r->watch))
            return false;
    return true;
}

std::size_t WaitForThreadsToEnd(PEPROCESS process, std::uint32_t realTimeoutMs) {
    ProcessState* s = StateOf(process, "WaitForThreadsToEnd");
    if (!s)
        return 0;
    ThreadRecord* self = t_record;
    // A thread ending its own process must not wait for itself, or it would always run into the
    // timeout.
    while (self != nullptr && !(self->process == process && self->binding == Binding::Own))
        self = self->saved;
    auto others = [s, self] {
        return s->threads.size() + s->starting - (s->threads.count(self) != 0 ? 1 : 0);
    };
    std::unique_lock lock(s->threadLock);
    // The wait releases threadLock, which lets ending threads leave the set and notify. A nonzero
    // result counts those left at the timeout.
    s->threadEnded.wait_for(lock, std::chrono::milliseconds(realTimeoutMs), [&] { return others() == 0; });
    return others();
}

} // namespace platform::process

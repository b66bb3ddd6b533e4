// System threads. Each runs its start routine at PASSIVE_LEVEL on an OS thread of its own; it ends when
// the routine returns or calls PsTerminateSystemThread, which jumps back to the thread's trampoline
// (works from code built without exceptions; frames in between are not unwound). The thread object is
// then signalled. The machine joins every OS thread when it shuts down.
#include "platform/kernel/system_thread.h"

#include "platform/kernel/internal/dispatcher.h"
#include "platform/kernel/internal/irql.h"
#include "platform/kernel/internal/kernel_handles.h"
#include "platform/kernel/internal/kernel_thread.h"
#include "platform/kernel/internal/verifier.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>

namespace {

// One OS thread and the flag by which it tells ReapFinished that it is about to end.
struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
};

std::mutex g_mutex; // guards g_workers
// A list because each Trampoline keeps a pointer to its Worker, which must not move when others
// are added or erased.
std::list<Worker> g_workers;

// Set only while Trampoline runs a system thread; null on other threads, which is how
// PsTerminateSystemThread recognises them.
thread_local PETHREAD t_current = nullptr;

// Gives up the handle's share of the two references set in PsCreateSystemThread; the object lives
// on while its thread runs.
void CloseThreadHandle(void* object) {
    platform::kthread::Dereference(static_cast<PETHREAD>(object));
}
DISPATCHER_HEADER* ThreadWaitable(void* object) {
    return &static_cast<PETHREAD>(object)->Header;
}

const platform::khandle::ObjectType kThreadType{"Thread", CloseThreadHandle, ThreadWaitable};

// Runs the routine; returns true when it returned, false when it called PsTerminateSystemThread.
bool RunRoutine(PETHREAD thread) {
    // Lives in this frame, so exitJump may be used only while StartRoutine is running below it.
    std::jmp_buf exit;
    thread->exitJump = &exit;
    // Returns 0 when first called and 1 when PsTerminateSystemThread jumps back here.
    if (setjmp(exit) != 0)
        return false;
    thread->StartRoutine(thread->StartContext);
    return true;
}

void Trampoline(PETHREAD thread, Worker* worker) {
    platform::irql::Set(PASSIVE_LEVEL);
    t_current = thread;
    // After a jump, ExitStatus already holds the value given to PsTerminateSystemThread and must
    // not be overwritten.
    if (RunRoutine(thread))
        thread->ExitStatus = STATUS_SUCCESS;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        platform::VerifierFail("PsTerminateSystemThread", "system thread %p ended at IRQL %u",
                               static_cast<void*>(thread), KeGetCurrentIrql());
        platform::irql::Set(PASSIVE_LEVEL);
    }
    t_current = nullptr;
    thread->exitJump = nullptr;
    // Signal while this thread still holds its reference: the next line may delete the object if
    // the handle is already closed. ExitStatus is final by now, so a woken waiter finds the result
    // in place.
    platform::dispatcher::Signal(&thread->Header);
    platform::kthread::Dereference(thread);
    // Comes last so that the join in ReapFinished, made with g_mutex held, waits only for the OS
    // thread to exit.
    worker->done.store(true, std::memory_order_release);
}

// g_mutex held.
void ReapFinished() {
    for (auto it = g_workers.begin(); it != g_workers.end();) {
        if (it->done.load(std::memory_order_acquire)) {
            // Must precede the erase, because destroying a std::thread that is still joinable
            // terminates the program.
            it->thread.join();
            it = g_workers.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

namespace platform::kthread {

PETHREAD Current() {
    return t_current;
}

void Reference(PETHREAD thread) {
    thread->references.fetch_add(1, std::memory_order_relaxed);
}

void Dereference(PETHREAD thread) {
    // fetch_sub returns the count before the subtraction, so 1 marks the last reference. The
    // acquire and release ordering makes other holders' earlier writes visible before the delete.
    if (thread->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete thread;
}

const khandle::ObjectType* ThreadHandleType() {
    return &kThreadType;
}

void JoinAll() {
    const auto warnAfter = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool warned = false;
    for (;;) {
        {
            // Held only for this block and not during the sleep, so a running system thread can
            // still enter PsCreateSystemThread. Workers it adds are waited for too.
            std::lock_guard lock(g_mutex);
            ReapFinished();
            if (g_workers.empty())
                break;
        }
        // Five seconds only trigger a single report; the loop goes on until the list is empty,
        // however long that takes.
        if (!warned && std::chrono::steady_clock::now() > warnAfter) {
            std::fprintf(stderr,
                         "sim::Machine: a system thread is still running at shutdown; waiting for it\n");
            VerifierFail("sim::Machine", "a system thread is still running at shutdown");
            warned = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace platform::kthread

// The access mask and object attributes are ignored.
NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ACCESS_MASK, POBJECT_ATTRIBUTES, HANDLE processHandle,
                              PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine, PVOID startContext) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        platform::VerifierFail("PsCreateSystemThread", "called at IRQL %u, not PASSIVE_LEVEL",
                               KeGetCurrentIrql());
        return STATUS_INVALID_PARAMETER;
    }
    if (threadHandle == nullptr || startRoutine == nullptr || processHandle != nullptr)
        return STATUS_INVALID_PARAMETER;
    auto* thread = new ETHREAD{};
    platform::dispatcher::Initialize(&thread->Header, platform::dispatcher::kThread, false);
    thread->Process = nullptr;
    thread->ExitStatus = STATUS_PENDING;
    thread->StartRoutine = startRoutine;
    thread->StartContext = startContext;
    thread->references.store(2, std::memory_order_relaxed); // the running thread and the handle
    thread->exitJump = nullptr;
    HANDLE handle = nullptr;
    platform::khandle::Insert(&kThreadType, thread, &handle);
    {
        // Held until w.thread is assigned. The new thread may finish and set done before that, and
        // a concurrent ReapFinished would then join an empty std::thread.
        std::lock_guard lock(g_mutex);
        ReapFinished();
        Worker& w = g_workers.emplace_back();
        w.thread = std::thread(Trampoline, thread, &w);
    }
    // The new thread may already be running or finished here, so its routine must not count on
    // these outputs being set.
    if (clientId != nullptr) {
        clientId->UniqueProcess = nullptr;
        clientId->UniqueThread = handle;
    }
    *threadHandle = handle;
    return STATUS_SUCCESS;
}

void PsTerminateSystemThread(NTSTATUS exitStatus) {
    PETHREAD thread = t_current;
    // There is no trampoline frame to jump to, and a function that must not return cannot report
    // an error, so the process is aborted.
    if (thread == nullptr || thread->exitJump == nullptr) {
        std::fprintf(stderr,
                     "VERIFIER: PsTerminateSystemThread: called on a thread that is not a system thread\n");
        std::abort();
    }
    // Stored before the jump, since Trampoline sets a status only when the routine returns
    // normally.
    thread->ExitStatus = exitStatus;
    std::longjmp(*thread->exitJump, 1);
}

NTSTATUS ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable, PLARGE_INTEGER timeout) {
    platform::khandle::Ref ref;
    NTSTATUS status = platform::khandle::Reference(handle, nullptr, &ref);
    if (!NT_SUCCESS(status))
        return status;
    // Not every handle type can be waited on; one without a waitable function gives a type
    // mismatch.
    if (ref.type->waitable == nullptr)
        status = STATUS_OBJECT_TYPE_MISMATCH;
    else
        status =
            KeWaitForSingleObject(ref.type->waitable(ref.object), Executive, KernelMode, alertable, timeout);
    // Reached on a mismatch as well as after the wait, so each successful Reference is paired with
    // one Release.
    platform::khandle::Release(ref);
    return status;
}

NTSTATUS ZwClose(HANDLE handle) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        platform::VerifierFail("ZwClose", "called at IRQL %u, not PASSIVE_LEVEL", KeGetCurrentIrql());
    const NTSTATUS status = platform::khandle::Close(handle);
    // Only an invalid handle is reported to the verifier; the status goes back to the caller in
    // every case.
    if (status == STATUS_INVALID_HANDLE)
        platform::VerifierFail("ZwClose", "closes %p, which is not an open kernel handle",
                               static_cast<void*>(handle));
    return status;
}

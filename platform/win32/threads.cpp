// User threads: the thread object type, the OS threads behind CreateThread and started programs, their
// tracking for the machine's shutdown, thread ids, priorities and sleeping.
#include "platform/win32/threads.h"
#include "platform/kernel/internal/dispatcher.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/internal/process_threads.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/ob.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/process.h"
#include "platform/win32/internal/status_errors.h"
#include "platform/win32/internal/user_threads.h"
#include "platform/win32/internal/waitable.h"
#include "platform/win32/last_error.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using platform::win32::ThreadBody;

constexpr ULONG kThreadTag = PoolTag("Thrd");
// The SYNCHRONIZE bit lets ReferenceWaitable accept the handle; without it, a wait on a handle
// from CreateThread would fail with STATUS_ACCESS_DENIED.
constexpr ACCESS_MASK kThreadAllAccess = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF;
constexpr auto kShutdownWait = std::chrono::seconds(10); // real time the shutdown gives threads to end

// The address of this object is the type's identity: handle lookups here pass it, and
// ReferenceWaitable compares with it through ThreadObjectType(), so there must be just this one
// instance.
const platform::ob::ObjectType kThreadType{"Thread", nullptr};

std::atomic<DWORD> g_nextThreadId{0x1000}; // ids 0x1000, 0x1004, ...
// Zero means that no id has been given yet.
thread_local DWORD t_threadId = 0;

DWORD NewThreadId() {
    // Relaxed order is enough, because only the number itself matters and no other data is
    // published through it.
    return g_nextThreadId.fetch_add(4, std::memory_order_relaxed);
}

// The OS threads started so far whose end was not yet collected.
struct Runner {
    // Must be joined or detached before the Runner is destroyed, since destroying a joinable
    // std::thread calls std::terminate.
    std::thread thread;
    bool done = false; // guarded by g_runnersLock
};
std::mutex g_runnersLock;               // guards g_runners and every Runner::done
std::condition_variable g_runnersEnded; // notified when a runner is done
std::list<std::unique_ptr<Runner>> g_runners;

// Joins the runners that are done. Called with g_runnersLock held.
void ReapDone() {
    // Joining with the lock held does not deadlock: a thread sets done under this same lock as its
    // last locked step, so once done reads true here the thread has let go of the lock and does
    // not take it again.
    for (auto it = g_runners.begin(); it != g_runners.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            it = g_runners.erase(it);
        } else {
            ++it;
        }
    }
}

void Shutdown() {
    std::unique_lock lock(g_runnersLock);
    // The wait gives up the lock while it sleeps, which lets ending threads set done. With no
    // runners the condition holds at once.
    const bool ended = g_runnersEnded.wait_for(lock, kShutdownWait, [] {
        for (const auto& r : g_runners)
            if (!r->done)
                return false;
        return true;
    });
    // Reaping first leaves just the unfinished runners in the list, so the size reported below is
    // the number of threads that did not end: of 5 runners with 3 done, it reports 2.
    ReapDone();
    if (!ended) {
        platform::VerifierFail("machine shutdown", "%zu user threads did not end", g_runners.size());
        for (auto& r : g_runners)
            r->thread.detach();
        g_runners.clear();
    }
}

// A global object, so that the hook is registered during static initialisation.
struct RegisterHook {
    RegisterHook() { platform::RegisterMachineHook({"user threads", 520, nullptr, &Shutdown}); }
} g_hook;

// The thread object of a handle of the calling process, referenced; null when it names none.
ThreadBody* ReferenceThread(HANDLE handle) {
    // Passing kThreadType makes the lookup refuse handles of other objects, such as events. After
    // a success the caller has to drop the reference with ObDereferenceObject.
    void* body = nullptr;
    if (!NT_SUCCESS(
            platform::process::ReferenceHandle(PsGetCurrentProcess(), handle, &kThreadType, &body, nullptr)))
        return nullptr;
    return static_cast<ThreadBody*>(body);
}

bool IsPriorityLevel(int priority) {
    // The levels are -15, -2 to 2, and 15; values in the gaps, such as 3 or -10, are refused.
    return priority == THREAD_PRIORITY_IDLE || priority == THREAD_PRIORITY_TIME_CRITICAL ||
           (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST);
}

} // namespace

namespace platform::win32 {

const ob::ObjectType* ThreadObjectType() {
    return &kThreadType;
}

// Makes an unsignalled thread object with a fresh id and one reference, which belongs to the
// caller; null when it cannot be made. Nothing runs until the object is passed to RunUserThread.
ThreadBody* NewThreadObject() {
    auto* body = static_cast<ThreadBody*>(ob::CreateObject(&kThreadType, sizeof(ThreadBody), kThreadTag));
    if (body != nullptr) {
        dispatcher::Initialize(&body->header, dispatcher::kThread, false);
        body->id = NewThreadId();
        body->exitCode = STILL_ACTIVE;
    }
    return body;
}

// Starts fn on an OS thread of its own. The order inside matters: bind to the process, run fn,
// store the exit code, call exited while still bound, unbind, signal the object, and last mark the
// runner done. A waiter woken by the signal thus finds the exit code in place and the exit
// callback finished.
void RunUserThread(ThreadBody* body, PEPROCESS process, std::function<DWORD()> fn,
                   std::function<void()> exited) {
    ObReferenceObject(body);    // the thread's own, dropped when it ends
    ObReferenceObject(process); // until the thread has bound itself
    platform::process::ExpectThread(process);

    // Held until the runner is in the list. Even a very short thread has to stop at its own lock
    // before it sets done, so it is not marked done before it is listed.
    std::lock_guard lock(g_runnersLock);
    ReapDone();
    auto runner = std::make_unique<Runner>();
    // The thread captures this raw pointer because the unique_ptr is moved into the list below;
    // that move leaves the Runner at the same address.
    Runner* r = runner.get();
    r->thread = std::thread([r, body, process, fn = std::move(fn), exited = std::move(exited)] {
        {
            platform::process::ScopedBinding current(process, platform::process::Binding::Own);
            ObDereferenceObject(process);
            t_threadId = body->id;
            const DWORD code = fn();
            std::atomic_ref<DWORD>(body->exitCode).store(code, std::memory_order_release);
            if (exited)
                exited();
        }
        dispatcher::Signal(&body->header);
        ObDereferenceObject(body);
        std::lock_guard done(g_runnersLock);
        r->done = true;
        g_runnersEnded.notify_all();
    });
    g_runners.push_back(std::move(runner));
}

// A thread counts until it sets done, which comes after its object is signalled. A caller that has
// just finished waiting for a thread's handle may therefore still see it counted.
std::size_t RunningUserThreads() {
    std::lock_guard lock(g_runnersLock);
    std::size_t running = 0;
    for (const auto& r : g_runners)
        running += r->done ? 0 : 1;
    return running;
}

} // namespace platform::win32

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
    if (start == nullptr || (creationFlags & CREATE_SUSPENDED) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    PEPROCESS process = PsGetCurrentProcess();
    ThreadBody* thread = platform::win32::NewThreadObject();
    if (thread == nullptr) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    // The handle goes into the table before the thread runs, so that the thread may use it at once.
    ObReferenceObject(thread); // ours until the thread runs; the first one goes to the handle
    HANDLE handle = nullptr;
    const NTSTATUS status = platform::process::InsertHandle(process, thread, kThreadAllAccess, &handle);
    if (!NT_SUCCESS(status)) {
        // Both references go, since neither the handle table nor a running thread has taken one
        // over.
        ObDereferenceObject(thread);
        ObDereferenceObject(thread);
        platform::win32::FailWithStatus(status);
        return nullptr;
    }
    platform::win32::RunUserThread(thread, process, [start, parameter] { return start(parameter); });
    // Our reference keeps the id readable here even if the new thread has already closed the
    // handle and ended.
    if (threadId != nullptr)
        *threadId = thread->id;
    ObDereferenceObject(thread);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
    ThreadBody* body = ReferenceThread(thread);
    if (body == nullptr)
        return platform::win32::FailWithError(ERROR_INVALID_HANDLE);
    BOOL result = TRUE;
    if (IsPriorityLevel(priority))
        std::atomic_ref<LONG>(body->priority).store(priority, std::memory_order_relaxed);
    else
        result = platform::win32::FailWithError(ERROR_INVALID_PARAMETER);
    ObDereferenceObject(body);
    return result;
}

int GetThreadPriority(HANDLE thread) {
    ThreadBody* body = ReferenceThread(thread);
    if (body == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    // Read atomically, since SetThreadPriority may store from another thread at the same moment.
    const int priority = std::atomic_ref<LONG>(body->priority).load(std::memory_order_relaxed);
    ObDereferenceObject(body);
    return priority;
}

// The signalled state decides, not the stored code: a thread still in its exit callback has stored
// its code but reads as STILL_ACTIVE. A thread that returns 259 itself cannot be told from a
// running one by this call.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    ThreadBody* body = ReferenceThread(thread);
    if (body == nullptr || exitCode == nullptr) {
        if (body != nullptr)
            ObDereferenceObject(body);
        return platform::win32::FailWithError(body == nullptr ? ERROR_INVALID_HANDLE
                                                              : ERROR_INVALID_PARAMETER);
    }
    *exitCode = platform::dispatcher::ReadState(&body->header) != 0
                    ? std::atomic_ref<DWORD>(body->exitCode).load(std::memory_order_acquire)
                    : STILL_ACTIVE;
    ObDereferenceObject(body);
    return TRUE;
}

DWORD GetCurrentThreadId() {
    // A thread that RunUserThread did not start draws its id on the first call, from the same
    // counter as the thread objects.
    if (t_threadId == 0)
        t_threadId = NewThreadId();
    return t_threadId;
}

// Process objects, the calling thread's current process (bound by the simulation, or attached with
// KeStackAttachProcess), and the per-machine list of processes with its accounting. The system process
// is created when the machine boots; user processes by sim::process::create. At shutdown, processes
// not exited are reported through the verifier and released without calling any driver.
#include "platform/kernel/process.h"
#include "platform/kernel/internal/dispatcher.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/internal/process_threads.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/ob.h"
#include "platform/kernel/pool.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace platform::process {
namespace {

constexpr ULONG kProcessMagic = 0x636F7250; // "Proc"
constexpr ULONG kProcessTag = PoolTag("Proc");
constexpr ULONG kSystemProcessId = 4;

constexpr std::uint32_t kExitWaitMs = 10'000; // real time an exiting process gives its threads to end

void DestroyProcess(void* body) {
    auto* process = static_cast<PEPROCESS>(body);
    ProcessState* s = process->state;
    ReleaseUserRange(process);
    delete s;
    process->state = nullptr;
    process->magic = 0;
}

const ob::ObjectType kProcessType{"Process", &DestroyProcess};

// The machine's processes. Guarded by g_lock: g_processes, g_booted, g_unloadRequests, g_lastReport, and
// the creation of the system process. The system process is created when the area is first used (a user
// process is created, or a thread asks for its current process), so that a machine that never uses
// processes has no pool block for it; it is published through g_system (acquire/release) so that
// PsGetCurrentProcess needs no lock once it exists.
std::mutex g_lock;
std::vector<PEPROCESS> g_processes; // each with the list's reference; the system process not included
// Processes reaped since boot: exited, with nothing left in them but their record, which stays valid
// (with the list's reference) for those who still name them until the machine shuts down.
std::vector<PEPROCESS> g_reaped;
std::atomic<PEPROCESS> g_system{nullptr};
bool g_booted = false;
std::vector<std::string> g_unloadRequests;
std::string g_lastReport;
std::atomic<ULONG> g_nextId{0};

thread_local PEPROCESS t_bound = nullptr;       // the process the simulation bound the thread to
thread_local PEPROCESS t_attached = nullptr;    // the innermost attach's process
thread_local KAPC_STATE* t_innermost = nullptr; // the innermost attach's state

PEPROCESS NewProcess(const std::string& name, bool system) {
    auto* process = static_cast<PEPROCESS>(ob::CreateObject(&kProcessType, sizeof(EPROCESS), kProcessTag));
    if (!process)
        return nullptr;
    auto* s = new ProcessState;
    s->name = name;
    s->system = system;
    s->id = system ? kSystemProcessId : 0x1000 + 4 * g_nextId.fetch_add(1, std::memory_order_relaxed);
    dispatcher::Initialize(&s->exitSignal, dispatcher::kNotificationEvent, false);
    process->id = s->id;
    process->state = s;
    process->magic = kProcessMagic;
    if (!system && !ReserveUserRange(process)) {
        ObDereferenceObject(process); // destroys the record
        return nullptr;
    }
    return process;
}

std::string Describe(PEPROCESS process) {
    ProcessState* s = process->state;
    std::lock_guard lock(s->lock);
    char line[256];
    std::snprintf(line, sizeof line, "process '%s' (id %u)%s: %zu handles, %zu views\n", s->name.c_str(),
                  s->id, s->exited ? " exited" : " not exited", s->handles.size(), s->views.size());
    return line;
}

void Boot() {
    std::lock_guard lock(g_lock);
    g_processes.clear();
    g_reaped.clear();
    g_unloadRequests.clear();
    g_lastReport.clear();
    g_booted = true;
}

void Shutdown() {
    std::vector<PEPROCESS> processes;
    std::vector<PEPROCESS> reaped;
    PEPROCESS system;
    {
        std::lock_guard lock(g_lock);
        processes.swap(g_processes);
        reaped.swap(g_reaped);
        system = g_system.exchange(nullptr, std::memory_order_acq_rel);
        g_booted = false;
    }
    std::string report;
    for (PEPROCESS p : processes) {
        bool leftOver;
        {
            std::lock_guard lock(p->state->lock);
            leftOver = !p->state->exited || !p->state->views.empty();
        }
        if (leftOver)
            report += Describe(p);
    }
    if (system) {
        std::lock_guard lock(system->state->lock);
        if (!system->state->handles.empty()) {
            char line[128];
            std::snprintf(line, sizeof line, "system process: %zu handles\n", system->state->handles.size());
            report += line;
        }
    }
    if (!report.empty())
        platform::VerifierFail("machine shutdown", "processes left: %s", report.c_str());
    for (PEPROCESS p : processes) {
        CloseAllHandles(p, false);
        {
            std::lock_guard lock(p->state->lock);
            p->state->exited = true;
        }
        ObDereferenceObject(p);
    }
    for (PEPROCESS p : reaped)
        ObDereferenceObject(p);
    if (system) {
        CloseAllHandles(system, false);
        ObDereferenceObject(system);
    }
    std::lock_guard lock(g_lock);
    g_lastReport = report;
}

struct RegisterHook {
    RegisterHook() { RegisterMachineHook({"processes", 300, &Boot, &Shutdown}); }
} g_hook;

} // namespace

const ob::ObjectType* ProcessObjectType() {
    return &kProcessType;
}

ProcessState* StateOf(PEPROCESS process, const char* call) {
    if (!process || ob::TypeOf(process) != &kProcessType || process->magic != kProcessMagic) {
        platform::VerifierFail(call, "%p is not a process", static_cast<void*>(process));
        return nullptr;
    }
    return process->state;
}

PEPROCESS SystemProcess(bool create) {
    if (PEPROCESS system = g_system.load(std::memory_order_acquire))
        return system;
    std::lock_guard lock(g_lock);
    if (!g_booted || !create)
        return nullptr;
    PEPROCESS system = g_system.load(std::memory_order_relaxed);
    if (!system) {
        system = NewProcess("System", true);
        g_system.store(system, std::memory_order_release);
    }
    return system;
}

std::vector<PEPROCESS> ReferenceAll() {
    std::lock_guard lock(g_lock);
    std::vector<PEPROCESS> all = g_processes;
    for (PEPROCESS p : all)
        ObReferenceObject(p);
    return all;
}

PEPROCESS BoundProcess() {
    return t_bound;
}
void SetBoundProcess(PEPROCESS process) {
    t_bound = process;
}

namespace {
// Written by static initialisers only, before any process exists; read-only afterwards.
constexpr std::size_t kMaxExitObservers = 8;
ExitObserver g_exitObservers[kMaxExitObservers];
std::size_t g_exitObserverCount = 0;
} // namespace

void AddExitObserver(ExitObserver observer) {
    if (g_exitObserverCount == kMaxExitObservers) {
        platform::VerifierFail("AddExitObserver", "more than %zu process exit observers", kMaxExitObservers);
        return;
    }
    g_exitObservers[g_exitObserverCount++] = observer;
}

void RunExitObservers(PEPROCESS process) {
    for (std::size_t i = 0; i < g_exitObserverCount; ++i)
        g_exitObservers[i](process);
}

void NoteUnloadRequest(const std::string& serviceKey) {
    std::lock_guard lock(g_lock);
    g_unloadRequests.push_back(serviceKey);
}

PEPROCESS CreateUserProcess(const std::string& name) {
    SystemProcess(); // the system process comes first
    PEPROCESS process = NewProcess(name, false);
    if (!process)
        return nullptr;
    std::lock_guard lock(g_lock);
    g_processes.push_back(process);
    return process;
}

void ExitProcess(PEPROCESS process) {
    ProcessState* s = StateOf(process, "ExitProcess");
    if (!s || s->system)
        return;
    {
        std::lock_guard lock(s->lock);
        if (s->exited)
            return;
        s->exited = true; // no handle, view, page or request is added from now on
    }
    // The user-mode waits of its threads end, and what other areas end at an exit (its windows and
    // message queues); the requests they (or anyone) have in flight for it are cancelled and waited
    // for; then its threads end, and its handles close in its context.
    dispatcher::Signal(&s->exitSignal);
    RunExitObservers(process);
    CancelRequests(process);
    if (const std::size_t running = WaitForThreadsToEnd(process, kExitWaitMs))
        platform::VerifierFail("ExitProcess", "process '%s' (id %u) exits with %zu threads still running",
                               s->name.c_str(), s->id, running);
    CloseAllHandles(process, true);
    std::size_t views;
    {
        std::lock_guard lock(s->lock);
        views = s->views.size();
    }
    if (views != 0)
        platform::VerifierFail("ExitProcess", "process '%s' (id %u) exits with %zu views still mapped",
                               s->name.c_str(), s->id, views);
    ReapIfDone(process);
}

void ReapIfDone(PEPROCESS process) {
    ProcessState* s = process->state;
    if (s == nullptr || s->system)
        return;
    {
        std::lock_guard lock(s->lock);
        if (!s->exited || s->reaped || !s->views.empty() || !s->handles.empty() || !s->requests.empty())
            return;
    }
    {
        std::lock_guard lock(s->threadLock);
        if (!s->threads.empty())
            return;
    }
    {
        std::lock_guard lock(s->lock);
        if (s->reaped)
            return;
        s->reaped = true;
    }
    ReleaseUserRange(process);
    std::lock_guard lock(g_lock);
    auto it = std::find(g_processes.begin(), g_processes.end(), process);
    if (it != g_processes.end()) {
        g_processes.erase(it);
        g_reaped.push_back(process); // the list's reference moves with it
    }
}

bool Exited(PEPROCESS process) {
    ProcessState* s = StateOf(process, "Exited");
    if (!s)
        return true;
    std::lock_guard lock(s->lock);
    return s->exited;
}

// ---- for the sim API -----------------------------------------------------------------------------
std::vector<std::string> UnloadRequests() {
    std::lock_guard lock(g_lock);
    return g_unloadRequests;
}

std::string Report() {
    std::vector<PEPROCESS> all = ReferenceAll();
    std::string text;
    if (all.empty() && !g_system.load(std::memory_order_acquire)) {
        std::lock_guard lock(g_lock);
        text = g_lastReport;
    }
    for (PEPROCESS p : all) {
        bool leftOver;
        {
            std::lock_guard lock(p->state->lock);
            leftOver = !p->state->exited || !p->state->handles.empty() || !p->state->views.empty();
        }
        if (leftOver)
            text += Describe(p);
        ObDereferenceObject(p);
    }
    return text;
}

} // namespace platform::process

using namespace platform::process;

namespace {
OBJECT_TYPE g_processObjectType{&kProcessType};
POBJECT_TYPE g_processObjectTypePointer = &g_processObjectType;
} // namespace

POBJECT_TYPE* PsProcessType = &g_processObjectTypePointer;

PEPROCESS PsGetCurrentProcess() {
    if (t_attached)
        return t_attached;
    if (t_bound)
        return t_bound;
    return SystemProcess();
}

HANDLE PsGetProcessId(PEPROCESS process) {
    return process ? reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(process->id)) : nullptr;
}

void KeStackAttachProcess(PRKPROCESS process, PRKAPC_STATE apcState) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        platform::VerifierFail("KeStackAttachProcess", "called at IRQL %u", KeGetCurrentIrql());
    if (!StateOf(process, "KeStackAttachProcess") || !apcState)
        return;
    apcState->SavedProcess = t_attached;
    apcState->AttachedProcess = process;
    apcState->Platform[0] = reinterpret_cast<ULONG_PTR>(t_innermost);
    t_innermost = apcState;
    t_attached = process;
}

void KeUnstackDetachProcess(PRKAPC_STATE apcState) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        platform::VerifierFail("KeUnstackDetachProcess", "called at IRQL %u", KeGetCurrentIrql());
    if (!apcState || apcState != t_innermost) {
        platform::VerifierFail("KeUnstackDetachProcess",
                               "state %p is not the innermost attach of this thread (%p)",
                               static_cast<void*>(apcState), static_cast<void*>(t_innermost));
        return;
    }
    t_attached = apcState->SavedProcess;
    t_innermost = reinterpret_cast<KAPC_STATE*>(apcState->Platform[0]);
}

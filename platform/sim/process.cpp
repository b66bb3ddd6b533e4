// The control API of simulated processes (contract in process.h): processes and their threads, event
// handles, handle closing, views, privileges and the accounting. Device I/O lives with the I/O bridge
// (platform/kernel/device_io.cpp).
#include "platform/sim/process.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/ob_handles.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/process.h"

namespace {

using platform::process::ProcessState;
using platform::process::StateOf;

constexpr ULONG kEventTag = PoolTag("Even");

// The event of a handle of process, referenced, after checking that the handle grants `needed`.
NTSTATUS ReferenceEvent(PEPROCESS process, HANDLE handle, ACCESS_MASK needed, PKEVENT* event) {
    void* object = nullptr;
    ACCESS_MASK granted = 0;
    *event = nullptr;
    NTSTATUS status = platform::process::ReferenceHandle(
        process, handle, platform::process::EventObjectType(), &object, &granted);
    if (status == STATUS_OBJECT_TYPE_MISMATCH)
        status = STATUS_INVALID_HANDLE;
    if (NT_SUCCESS(status) && (granted & needed) != needed) {
        ObDereferenceObject(object);
        status = STATUS_ACCESS_DENIED;
    }
    if (NT_SUCCESS(status))
        *event = static_cast<PKEVENT>(object);
    return status;
}

} // namespace

namespace sim::process {

PEPROCESS create(const std::string& name) {
    PEPROCESS process = platform::process::CreateUserProcess(name);
    if (!process)
        platform::VerifierFail("sim::process::create", "no process could be created for '%s'", name.c_str());
    return process;
}

void exitProcess(PEPROCESS process) {
    ProcessState* s = StateOf(process, "sim::process::exitProcess");
    if (!s)
        return;
    {
        std::lock_guard lock(s->lock);
        if (s->exited)
            return;
        s->exited = true; // no handle or view is added from now on
    }
    platform::process::RunExitObservers(process);
    platform::process::CloseAllHandles(process, true);
    std::size_t views;
    {
        std::lock_guard lock(s->lock);
        views = s->views.size();
    }
    if (views != 0)
        platform::VerifierFail("sim::process::exitProcess",
                               "process '%s' (id %u) exits with %zu views still mapped", s->name.c_str(),
                               s->id, views);
}

bool exited(PEPROCESS process) {
    ProcessState* s = StateOf(process, "sim::process::exited");
    if (!s)
        return true;
    std::lock_guard lock(s->lock);
    return s->exited;
}

std::string name(PEPROCESS process) {
    ProcessState* s = StateOf(process, "sim::process::name");
    return s ? s->name : std::string();
}

std::uint32_t id(PEPROCESS process) {
    ProcessState* s = StateOf(process, "sim::process::id");
    return s ? s->id : 0;
}

PEPROCESS systemProcess() {
    return platform::process::SystemProcess();
}

ScopedCurrent::ScopedCurrent(PEPROCESS process)
    : saved_(platform::process::BoundProcess()), process_(process) {
    ObReferenceObject(process_);
    platform::process::SetBoundProcess(process_);
}

ScopedCurrent::~ScopedCurrent() {
    platform::process::SetBoundProcess(saved_);
    ObDereferenceObject(process_);
}

void runInProcess(PEPROCESS process, const std::function<void()>& fn) {
    std::thread thread([&] {
        ScopedCurrent current(process);
        fn();
    });
    thread.join();
}

std::thread startThread(PEPROCESS process, std::function<void()> fn) {
    ObReferenceObject(process); // until the thread has bound itself
    return std::thread([process, fn = std::move(fn)] {
        {
            ScopedCurrent current(process);
            ObDereferenceObject(process);
            fn();
        }
    });
}

// ---- events --------------------------------------------------------------------------------------
HANDLE createEvent(PEPROCESS process, bool manualReset, bool initialState, ACCESS_MASK access) {
    if (!StateOf(process, "sim::process::createEvent"))
        return nullptr;
    void* object =
        platform::ob::CreateObject(platform::process::EventObjectType(), sizeof(KEVENT), kEventTag);
    if (!object)
        return nullptr;
    KeInitializeEvent(static_cast<PKEVENT>(object), manualReset ? NotificationEvent : SynchronizationEvent,
                      initialState ? TRUE : FALSE);
    HANDLE handle = nullptr;
    if (!NT_SUCCESS(platform::process::InsertHandle(process, object, access, &handle))) {
        ObDereferenceObject(object);
        return nullptr;
    }
    return handle;
}

NTSTATUS setEvent(PEPROCESS process, HANDLE event) {
    PKEVENT e = nullptr;
    NTSTATUS status = ReferenceEvent(process, event, EVENT_MODIFY_STATE, &e);
    if (NT_SUCCESS(status)) {
        KeSetEvent(e, IO_NO_INCREMENT, FALSE);
        ObDereferenceObject(e);
    }
    return status;
}

NTSTATUS resetEvent(PEPROCESS process, HANDLE event) {
    PKEVENT e = nullptr;
    NTSTATUS status = ReferenceEvent(process, event, EVENT_MODIFY_STATE, &e);
    if (NT_SUCCESS(status)) {
        KeResetEvent(e);
        ObDereferenceObject(e);
    }
    return status;
}

NTSTATUS waitEvent(PEPROCESS process, HANDLE event, std::uint32_t timeoutMs) {
    PKEVENT e = nullptr;
    NTSTATUS status = ReferenceEvent(process, event, SYNCHRONIZE, &e);
    if (NT_SUCCESS(status)) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10'000;
        status = KeWaitForSingleObject(e, UserRequest, UserMode, FALSE,
                                       timeoutMs == kInfinite ? nullptr : &timeout);
        ObDereferenceObject(e);
    }
    return status;
}

long eventState(PEPROCESS process, HANDLE event) {
    void* object = nullptr;
    if (!NT_SUCCESS(platform::process::ReferenceHandle(process, event, platform::process::EventObjectType(),
                                                       &object, nullptr)))
        return -1;
    const long state = KeReadStateEvent(static_cast<PKEVENT>(object));
    ObDereferenceObject(object);
    return state;
}

// ---- handles -------------------------------------------------------------------------------------
NTSTATUS closeHandle(PEPROCESS process, HANDLE handle) {
    return platform::process::CloseHandle(process, handle);
}

std::size_t handleCount(PEPROCESS process) {
    ProcessState* s = StateOf(process, "sim::process::handleCount");
    if (!s)
        return 0;
    std::lock_guard lock(s->lock);
    return s->handles.size();
}

// ---- views ---------------------------------------------------------------------------------------
std::vector<View> views(PEPROCESS process) {
    std::vector<View> out;
    ProcessState* s = StateOf(process, "sim::process::views");
    if (!s)
        return out;
    std::lock_guard lock(s->lock);
    for (const auto& [base, record] : s->views)
        out.push_back(View{reinterpret_cast<void*>(base), record.pages * PAGE_SIZE});
    return out;
}

PEPROCESS viewOwner(const void* address) {
    return platform::process::ViewRangeOwner(reinterpret_cast<std::uintptr_t>(address));
}

// ---- privileges ----------------------------------------------------------------------------------
void setPrivilege(PEPROCESS process, long privilege, bool held) {
    ProcessState* s = StateOf(process, "sim::process::setPrivilege");
    if (!s)
        return;
    std::lock_guard lock(s->lock);
    if (held)
        s->privileges.insert(privilege);
    else
        s->privileges.erase(privilege);
}

std::vector<std::string> unloadRequests() {
    return platform::process::UnloadRequests();
}

// ---- accounting ----------------------------------------------------------------------------------
Live live() {
    Live total{};
    std::vector<PEPROCESS> all = platform::process::ReferenceAll();
    if (PEPROCESS system = platform::process::SystemProcess(false)) {
        ObReferenceObject(system);
        all.push_back(system);
    }
    for (PEPROCESS p : all) {
        ProcessState* s = p->state;
        {
            std::lock_guard lock(s->lock);
            if (!s->exited && !s->system)
                ++total.processes;
            total.handles += s->handles.size();
            total.views += s->views.size();
        }
        ObDereferenceObject(p);
    }
    return total;
}

std::string report() {
    return platform::process::Report();
}

} // namespace sim::process

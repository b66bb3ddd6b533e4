// The control API of simulated processes (contract in process.h): processes and their threads, event
// handles, handle closing, device I/O, views, privileges and the accounting, over the process area's
// internal calls (platform/kernel/internal/process_state.h, user_io.h).
#include "platform/sim/process.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/internal/user_io.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/process.h"

namespace {

using platform::process::ProcessState;
using platform::process::StateOf;

} // namespace

namespace sim::process {

PEPROCESS create(const std::string& name) {
    PEPROCESS process = platform::process::CreateUserProcess(name);
    if (!process)
        platform::VerifierFail("sim::process::create", "no process could be created for '%s'", name.c_str());
    return process;
}

void exitProcess(PEPROCESS process) {
    platform::process::ExitProcess(process);
}

bool exited(PEPROCESS process) {
    return platform::process::Exited(process);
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

ScopedCurrent::ScopedCurrent(PEPROCESS process) : binding_(process) {}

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
    return platform::process::CreateUserEvent(process, manualReset, initialState, access);
}

NTSTATUS setEvent(PEPROCESS process, HANDLE event) {
    return platform::process::SetUserEvent(process, event);
}

NTSTATUS resetEvent(PEPROCESS process, HANDLE event) {
    return platform::process::ResetUserEvent(process, event);
}

NTSTATUS waitEvent(PEPROCESS process, HANDLE event, std::uint32_t timeoutMs) {
    return platform::process::WaitUserEvent(process, event, timeoutMs);
}

long eventState(PEPROCESS process, HANDLE event) {
    return platform::process::UserEventState(process, event);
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

// ---- device I/O ----------------------------------------------------------------------------------
NTSTATUS openDevice(PEPROCESS process, PDEVICE_OBJECT device, HANDLE* file) {
    return platform::process::OpenDevice(process, device, file);
}

NTSTATUS deviceIoControl(PEPROCESS process, HANDLE file, std::uint32_t ioControlCode, const void* input,
                         std::uint32_t inLength, void* output, std::uint32_t outLength,
                         std::uint32_t* bytesReturned) {
    return platform::process::DeviceIoControl(process, file, ioControlCode, input, inLength, output,
                                              outLength, bytesReturned);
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

// The control API of simulated processes (contract in process.h): processes and their threads, event
// handles, handle closing, device I/O, views, privileges and the accounting, over the process area's
// internal calls (platform/kernel/internal/process_state.h, user_io.h).
#include "platform/sim/process.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/internal/process_threads.h"
#include "platform/kernel/internal/user_io.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/process.h"

#include <chrono>

namespace {

using platform::process::ProcessState;
using platform::process::StateOf;

} // namespace

namespace sim::process {

// Failure is not silent: when no process comes back, the verifier is told the name that was asked
// for, and the caller then receives null.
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
    // Without a state there is no name to read, so the answer is an empty string; id() and
    // handleCount() answer 0 in the same case.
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

// The binding is made without Binding::Own, which is what sets it apart from the threads of
// runInProcess() and startThread(). It ends with the object, so the order in which nested scopes
// are left restores the outer process.
ScopedCurrent::ScopedCurrent(PEPROCESS process) : binding_(process) {}

void runInProcess(PEPROCESS process, const std::function<void()>& fn) {
    // Called on the starting thread, before the new one exists. The new thread binds itself only
    // once it gets to run, and without this call the process would know nothing of it in between.
    platform::process::ExpectThread(process);
    // Capturing by reference is sound here because join() below keeps process and fn alive until
    // the thread has ended. An exception that escapes fn would leave the thread function and so
    // terminate the whole host program.
    std::thread thread([&] {
        // Declared before fn runs and destroyed after it returns, so fn runs entirely as one of
        // the process's own threads.
        platform::process::ScopedBinding own(process, platform::process::Binding::Own);
        fn();
    });
    thread.join();
}

std::thread startThread(PEPROCESS process, std::function<void()> fn) {
    ObReferenceObject(process); // until the thread has bound itself
    platform::process::ExpectThread(process);
    // Captured by value, unlike in runInProcess(), since this function returns while the thread
    // may not have started yet. The reference taken above belongs to the new thread from here on.
    // The answered std::thread must be joined or detached before it is destroyed, or
    // std::terminate is called.
    return std::thread([process, fn = std::move(fn)] {
        platform::process::ScopedBinding own(process, platform::process::Binding::Own);
        // Gives back the starter's reference, and only after the binding above. In the opposite
        // order, the process could lose its last reference while this thread is still about to
        // bind to it.
        ObDereferenceObject(process);
        fn();
    });
}

std::size_t liveThreads(PEPROCESS process) {
    return platform::process::LiveThreads(process);
}

bool idle(PEPROCESS process) {
    return platform::process::ThreadsIdle(process);
}

bool waitUntilIdle(PEPROCESS process, std::uint32_t realTimeoutMs) {
    // The deadline uses the steady clock, so it measures host time and is moved neither by machine
    // time nor by changes to the host's wall clock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(realTimeoutMs);
    // Idleness is tested before the deadline, so a timeout of 0 still makes one check and answers
    // true for a process that is already idle.
    while (!platform::process::ThreadsIdle(process)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // A short sleep between polls leaves the processor to the threads being waited for. The
        // answer can therefore come slightly after the deadline, by one sleep and one more check.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
}

// ---- memory --------------------------------------------------------------------------------------
namespace {
// Maps the public enum to the internal one. NoAccess leaves the switch and shares the final return
// with any value outside the enum, so an unexpected value gives the most restrictive access, not a
// writable page.
platform::process::PageAccess PageAccessOf(Access access) {
    switch (access) {
    case Access::ReadWrite:
        return platform::process::PageAccess::ReadWrite;
    case Access::ReadOnly:
        return platform::process::PageAccess::ReadOnly;
    case Access::NoAccess:
        break;
    }
    return platform::process::PageAccess::NoAccess;
}
} // namespace

void* allocate(PEPROCESS process, std::size_t bytes, Access access) {
    return platform::process::AllocatePages(process, bytes, PageAccessOf(access));
}

bool protect(PEPROCESS process, void* address, std::size_t bytes, Access access) {
    return platform::process::ProtectPages(process, address, bytes, PageAccessOf(access));
}

bool free(PEPROCESS process, void* address) {
    return platform::process::FreePages(process, address);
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
    // The lock covers the read of the table's size. The count is a snapshot: another thread may
    // open or close a handle as soon as this returns.
    std::lock_guard lock(s->lock);
    return s->handles.size();
}

// ---- device I/O ----------------------------------------------------------------------------------
// The calls run on the calling thread bound to the process, so that its stack variables are the
// process's memory for the call.
NTSTATUS openDevice(PEPROCESS process, PDEVICE_OBJECT device, HANDLE* file) {
    ScopedCurrent in(process);
    return platform::process::OpenDevice(process, device, file);
}

NTSTATUS openRelative(PEPROCESS process, HANDLE related, std::u16string_view name, HANDLE* file) {
    ScopedCurrent in(process);
    // What to open goes to OpenFile as one target made of the related handle and the name, whereas
    // openDevice() passes its device directly.
    platform::process::OpenTarget target;
    target.relatedFile = related;
    target.name = name;
    return platform::process::OpenFile(process, target, file);
}

NTSTATUS readFile(PEPROCESS process, HANDLE file, void* buffer, std::uint32_t length, std::uint32_t* bytes) {
    // The binding outlasts the return expression, so the whole request, including the write to
    // *bytes, happens while the caller's stack counts as the process's memory. The other I/O calls
    // here depend on the same order.
    ScopedCurrent in(process);
    return platform::process::ReadFile(process, file, buffer, length, bytes);
}

NTSTATUS writeFile(PEPROCESS process, HANDLE file, const void* buffer, std::uint32_t length,
                   std::uint32_t* bytes) {
    ScopedCurrent in(process);
    return platform::process::WriteFile(process, file, buffer, length, bytes);
}

NTSTATUS deviceIoControl(PEPROCESS process, HANDLE file, std::uint32_t ioControlCode, const void* input,
                         std::uint32_t inLength, void* output, std::uint32_t outLength,
                         std::uint32_t* bytesReturned) {
    ScopedCurrent in(process);
    return platform::process::DeviceIoControl(process, file, ioControlCode, input, inLength, output,
                                              outLength, bytesReturned);
}

// ---- views ---------------------------------------------------------------------------------------
std::vector<View> views(PEPROCESS process) {
    std::vector<View> out;
    // A process without a state answers an empty list, just as one without views does.
    ProcessState* s = StateOf(process, "sim::process::views");
    if (!s)
        return out;
    std::lock_guard lock(s->lock);
    // Each view is keyed by its base address, held as a number, and its length is kept in pages.
    // With 4096-byte pages, a record of 3 pages is answered as 12288 bytes. The entries are
    // copies, so the list stays usable after the lock is released, though a view in it may since
    // have been unmapped.
    for (const auto& [base, record] : s->views)
        out.push_back(View{reinterpret_cast<void*>(base), record.pages * PAGE_SIZE});
    return out;
}

PEPROCESS viewOwner(const void* address) {
    // The pointer is only turned into a number here and not read through, so an address with no
    // accessible memory behind it can be asked about too.
    return platform::process::UserRangeOwner(reinterpret_cast<std::uintptr_t>(address));
}

// ---- privileges ----------------------------------------------------------------------------------
void setPrivilege(PEPROCESS process, long privilege, bool held) {
    ProcessState* s = StateOf(process, "sim::process::setPrivilege");
    if (!s)
        return;
    std::lock_guard lock(s->lock);
    // A privilege is either present or absent, not counted: granting it twice and withdrawing it
    // once leaves it not held, and withdrawing one that is not held changes nothing.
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
    // Every process in this list carries a reference that the loop below must give back.
    std::vector<PEPROCESS> all = platform::process::ReferenceAll();
    // The system process may be absent, and then adds nothing. When present it gets a reference of
    // its own, so that the loop can release all entries alike.
    if (PEPROCESS system = platform::process::SystemProcess(false)) {
        ObReferenceObject(system);
        all.push_back(system);
    }
    for (PEPROCESS p : all) {
        ProcessState* s = p->state;
        {
            // Processes are locked one at a time, so the totals are not a picture of a single
            // instant. The inner block releases the lock before the reference is dropped, so a
            // final dereference does not run with the lock held.
            std::lock_guard lock(s->lock);
            // The system process is left out of kept and processes, but its handles and views are
            // counted. With a running process holding 2 handles, an exited one with 1 view, and
            // the system process holding 1 handle, the result is processes 1, kept 2, handles 3,
            // views 1.
            if (!s->system)
                ++total.kept;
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

// Platform-internal: the record behind a process object, its handle table and its view range, shared by
// the files of the process area (processes, handles and events, MDLs and views, user memory, device
// I/O). Not for system code.
//
// A process object is an object with the common head whose body is an EPROCESS; the EPROCESS points to a
// ProcessState on the heap. The machine's process list holds one reference on every process it
// created until the machine shuts down; a view mapped in a process holds another until it is withdrawn.
#pragma once

#include "platform/kernel/internal/object_header.h"
#include "platform/kernel/io_types.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/process.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace platform::process {

struct HandleEntry {
    void* object;       // an object with the common head; the entry holds one reference on it
    ACCESS_MASK access; // what the handle grants
};

struct ViewRecord {
    std::size_t pages;
    PMDL mdl;
};

struct ProcessState {
    std::string name;
    ULONG id = 0;
    bool system = false;
    // The process's view range: reserved address space (inaccessible where no view is mapped), fixed for
    // the process's life. 0 for the system process.
    std::uintptr_t rangeBase = 0;
    std::size_t rangeBytes = 0;

    std::mutex lock;                              // guards everything below
    std::map<std::uint64_t, HandleEntry> handles; // handle value -> entry
    std::map<std::uintptr_t, ViewRecord> views;   // view base -> record
    std::size_t cursor = 0;                       // next-fit start of the view allocator (bytes)
    std::set<long> privileges;
    bool exited = false;
};

} // namespace platform::process

// What POBJECT_TYPE points to: the object manager's type.
struct OBJECT_TYPE {
    const platform::ob::ObjectType* ob;
};

struct EPROCESS {
    ULONG magic;
    ULONG id;
    platform::process::ProcessState* state;
};

namespace platform::process {

inline constexpr std::size_t kViewRangeBytes = 64u << 20; // 64 MiB of address space per process

const ob::ObjectType* ProcessObjectType();
const ob::ObjectType* EventObjectType();
const ob::ObjectType* FileObjectType();

// The process's record; null (and reported under `call`) when process is not a process object.
ProcessState* StateOf(PEPROCESS process, const char* call);
// The system process, created on first use unless create is false (then null until it exists).
PEPROCESS SystemProcess(bool create = true);
// Every process the machine created and whose object still exists (with a reference each, which the
// caller drops with ObDereferenceObject).
std::vector<PEPROCESS> ReferenceAll();

// The thread's bound process (ScopedBinding) and its attach stack.
PEPROCESS BoundProcess();
void SetBoundProcess(PEPROCESS process);

// Binds the calling thread to process for the scope (nests): the process is current for everything the
// thread calls meanwhile. The binding holds a reference on the process.
class ScopedBinding {
public:
    explicit ScopedBinding(PEPROCESS process);
    ~ScopedBinding();
    ScopedBinding(const ScopedBinding&) = delete;
    ScopedBinding& operator=(const ScopedBinding&) = delete;

private:
    PEPROCESS saved_;
    PEPROCESS process_;
};

// ---- handle tables (ob_handles.cpp) --------------------------------------------------------------
// Takes over the caller's reference on object. STATUS_PROCESS_IS_TERMINATING once the process exited.
NTSTATUS InsertHandle(PEPROCESS process, void* object, ACCESS_MASK access, HANDLE* handle);
// A referenced object of the handle's entry. expected null accepts any type.
NTSTATUS ReferenceHandle(PEPROCESS process, HANDLE handle, const ob::ObjectType* expected, void** object,
                         ACCESS_MASK* granted);
// Closes one handle (sends cleanup and close for a device file) in the process's context.
NTSTATUS CloseHandle(PEPROCESS process, HANDLE handle);
// Closes every handle of the process, oldest first. callDrivers false (machine shutdown) drops them
// without sending cleanup or close.
void CloseAllHandles(PEPROCESS process, bool callDrivers);

// ---- device files (device_io.cpp) ----------------------------------------------------------------
// The handle of a file object was closed in process: cleanup; then its handle's reference goes.
void FileHandleClosed(PEPROCESS process, void* file, bool callDrivers);

// ---- event objects by handle (user_events.cpp) ---------------------------------------------------
// A new event object in process, with a handle that grants access. Null when the process exited or the
// pool is out.
HANDLE CreateUserEvent(PEPROCESS process, bool manualReset, bool initialState, ACCESS_MASK access);
// STATUS_INVALID_HANDLE for a handle that is not an event of process. The rights a user program needs
// are checked: EVENT_MODIFY_STATE to set and reset, SYNCHRONIZE to wait (else STATUS_ACCESS_DENIED).
NTSTATUS SetUserEvent(PEPROCESS process, HANDLE event);
NTSTATUS ResetUserEvent(PEPROCESS process, HANDLE event);
// Waits up to timeoutMs of machine time (kInfiniteWait: no limit): STATUS_SUCCESS or STATUS_TIMEOUT.
inline constexpr std::uint32_t kInfiniteWait = 0xFFFFFFFF;
NTSTATUS WaitUserEvent(PEPROCESS process, HANDLE event, std::uint32_t timeoutMs);
// The event's signal state (0 or 1), or -1 for a handle that is not an event of process.
long UserEventState(PEPROCESS process, HANDLE event);

// ---- views (mdl.cpp) -----------------------------------------------------------------------------
// True when [start, start + length) overlaps the view range of a process other than `except`.
bool InOtherViewRange(PEPROCESS except, std::uintptr_t start, std::size_t length);
PEPROCESS ViewRangeOwner(std::uintptr_t address);
void RegisterViewRange(PEPROCESS process, std::uintptr_t base, std::size_t bytes);
void UnregisterViewRange(PEPROCESS process);

// ---- exit (process.cpp) --------------------------------------------------------------------------
// What other areas do when a user process exits (the user-mode layer destroys its windows and
// message queues): called in registration order on the exiting thread, after the process is marked
// exited and before its handles are closed. Registered from static initialisers only (at most 8).
using ExitObserver = void (*)(PEPROCESS process);
void AddExitObserver(ExitObserver observer);
void RunExitObservers(PEPROCESS process);

// ---- machine state of the area (process.cpp) -----------------------------------------------------
void NoteUnloadRequest(const std::string& serviceKey);
// A new user process on the machine's list (null when none can be made).
PEPROCESS CreateUserProcess(const std::string& name);
// Closes every handle of the process (device files: cleanup, then close) in its context, and ends it.
// Views the drivers leave mapped in it are reported through the verifier. A second exit does nothing.
void ExitProcess(PEPROCESS process);
// True once the process exited (and for what is not a process, which is reported).
bool Exited(PEPROCESS process);
// For the sim API: the service keys asked to unload; the accounting report.
std::vector<std::string> UnloadRequests();
std::string Report();

} // namespace platform::process

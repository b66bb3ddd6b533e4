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
#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/process.h"

#include <condition_variable>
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

// How the process's own pages may be used (user_pages.cpp).
enum class PageAccess : std::uint8_t { ReadWrite, ReadOnly, NoAccess };

// Pages the process allocated for itself in its range.
struct AllocationRecord {
    std::size_t pages;
    std::vector<PageAccess> access; // per page
};

struct ThreadRecord;

struct ProcessState {
    std::string name;
    ULONG id = 0;
    bool system = false;

    std::mutex lock; // guards everything below up to threadLock
    // The process's user range: reserved address space (inaccessible where nothing is mapped) that
    // holds its views and the pages it allocated. 0 for the system process, and once the process is
    // reaped (exited, its views withdrawn and its threads ended).
    std::uintptr_t rangeBase = 0;
    std::size_t rangeBytes = 0;
    std::map<std::uint64_t, HandleEntry> handles;           // handle value -> entry
    std::map<std::uintptr_t, ViewRecord> views;             // view base -> record
    std::map<std::uintptr_t, AllocationRecord> allocations; // base -> the process's own pages
    std::size_t cursor = 0; // next-fit start of the range's page allocator (bytes)
    std::set<long> privileges;
    bool exited = false;
    bool reaped = false;
    std::set<const void*> requests;        // device requests in flight for the process (device_io.cpp)
    std::condition_variable requestsEnded; // requests became empty (with lock)

    // The threads bound to the process (process_threads.cpp). threadLock also guards the watches of its
    // own threads (platform::dispatcher::ThreadWatch) against the idle check.
    std::mutex threadLock;
    std::condition_variable threadEnded;            // an own thread unbound (with threadLock)
    std::map<std::uintptr_t, ThreadRecord*> stacks; // stack base -> thread bound to the process
    std::set<ThreadRecord*> threads;                // the process's own threads
    std::size_t starting = 0;                       // own threads expected and not yet bound
    // Signalled when the process exits: user-mode waits of its threads end (a notification object).
    DISPATCHER_HEADER exitSignal{};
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

inline constexpr std::size_t kUserRangeBytes = 64u << 20; // 64 MiB of address space per process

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

// The thread's bound process (ScopedBinding, process_threads.h).
PEPROCESS BoundProcess();
void SetBoundProcess(PEPROCESS process);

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
// Cancels every request in flight for the process (an exit) and waits until they are done.
void CancelRequests(PEPROCESS process);

// ---- user memory (user_memory.cpp) ---------------------------------------------------------------
// Writes n bytes to user memory without the checks of CopyToUser, at any IRQL and in any context: for
// results of a request whose buffers were checked when it began. False when a page is not writable.
bool WriteCheckedUserMemory(void* userDestination, const void* source, std::size_t n);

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

// ---- the user range and the process's own pages (user_pages.cpp) ---------------------------------
// Reserves the range of a new user process (false when the address space is out) and releases it when
// the process is reaped or destroyed; the machine's index of ranges finds a range's owner in
// logarithmic time.
bool ReserveUserRange(PEPROCESS process);
void ReleaseUserRange(PEPROCESS process);
// The process whose range holds address (null when none).
PEPROCESS UserRangeOwner(std::uintptr_t address);
// Finds room for `pages` pages in the range, next-fit from the cursor, clear of views and allocations.
// s->lock held.
bool PlacePages(ProcessState* s, std::size_t pages, std::uintptr_t* base);
// Gives the range's pages at base back as an inaccessible reservation. s->lock held.
void UnmapPages(std::uintptr_t base, std::size_t pages);
// Pages the process allocates for itself (what it may give the kernel as its memory), zeroed; null when
// the process exited or its range is full. Free takes the base an allocation answered; Protect changes
// whole pages of one allocation. False for a range that is not the process's allocation.
void* AllocatePages(PEPROCESS process, std::size_t bytes, PageAccess access);
bool FreePages(PEPROCESS process, void* base);
bool ProtectPages(PEPROCESS process, void* address, std::size_t bytes, PageAccess access);
// How the page holding address of s's range may be used: views are read-write, unused pages have no
// access. s->lock held.
PageAccess AccessInRange(const ProcessState* s, std::uintptr_t address);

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
// Releases what is left of an exited process once its views are withdrawn, its handles closed, its
// requests done and its threads ended: its user range goes, and it leaves the machine's list of
// processes (its record stays valid for those who still name it until the machine shuts down).
void ReapIfDone(PEPROCESS process);
// For the sim API: the service keys asked to unload; the accounting report.
std::vector<std::string> UnloadRequests();
std::string Report();

} // namespace platform::process

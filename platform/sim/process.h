// Simulated user processes, for the rig and the tests: creating processes, running code in them, their
// memory, their handle tables (events, device files) and their user views, device I/O from a process as
// the user-mode platform issues it, privileges, idle detection and the accounting of what is alive.
//
// A process lives from create() to exitProcess(). Exiting ends its threads' user-mode waits (they fail),
// cancels its requests in flight, waits for its threads to end, and closes every handle it still has, so
// that the drivers see cleanup and close for each device file, in the process's context. Once its views
// are withdrawn as well it is reaped: its memory goes, and it leaves the accounting; its record stays
// valid (for whoever still names it) until the machine shuts down. Everything here is reset when a
// machine boots; a machine that shuts down with processes not exited, or with views still mapped,
// reports them through the verifier (and releases them without calling any driver).
//
// A process's user memory is what it was given: pages of its own range (allocate(), user views) and the
// stacks of the threads bound to it. Calls that act "in" a process run in the calling thread, bound to
// that process for their duration, so the caller's stack variables are the process's memory then; the
// host's heap never is.
#pragma once

#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/internal/process_threads.h"
#include "platform/kernel/io.h"
#include "platform/kernel/nt_types.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sim::process {

// ---- processes and threads -----------------------------------------------------------------------
PEPROCESS create(const std::string& name);
// Closes every handle of the process (device files: cleanup, then close) in its context, and ends it.
// Views the drivers leave mapped in it are reported through the verifier. A second exit does nothing.
void exitProcess(PEPROCESS process);
bool exited(PEPROCESS process);
std::string name(PEPROCESS process);
std::uint32_t id(PEPROCESS process);
// The process that kernel code and threads not bound to a user process run in.
PEPROCESS systemProcess();

// Binds the calling thread to process for the scope (nests): the process is current, and the thread's
// stack is the process's memory meanwhile. The thread is not one of the process's own threads.
class ScopedCurrent {
public:
    explicit ScopedCurrent(PEPROCESS process);

private:
    platform::process::ScopedBinding binding_;
};

// Runs fn on a new thread of process (one of its own) and waits for it to end.
void runInProcess(PEPROCESS process, const std::function<void()>& fn);
// Starts fn on a new thread of process; the caller joins it.
std::thread startThread(PEPROCESS process, std::function<void()> fn);

// The process's own threads that have not ended (its first thread and CreateThread's, startThread's).
std::size_t liveThreads(PEPROCESS process);
// True when every own thread of the process is blocked in a platform wait (an event, a sleep, a
// request to a driver, a message wait) that nothing can end but machine time passing, or has ended.
bool idle(PEPROCESS process);
// Waits up to realTimeoutMs of real time for idle(process); true when it came to that. A test on the
// simulated clock advances the clock only then, so that the process's threads run the same steps at the
// same machine times on every run.
bool waitUntilIdle(PEPROCESS process, std::uint32_t realTimeoutMs = 10000);

// ---- memory --------------------------------------------------------------------------------------
// Pages of process's own memory (zeroed), as a program would allocate them: what it may hand the kernel
// as its memory. Null when the process exited or its range is full. A test may make pages read-only
// or inaccessible, and free an allocation by the address answered.
enum class Access { ReadWrite, ReadOnly, NoAccess };
void* allocate(PEPROCESS process, std::size_t bytes, Access access = Access::ReadWrite);
bool protect(PEPROCESS process, void* address, std::size_t bytes, Access access);
bool free(PEPROCESS process, void* address);

// ---- events --------------------------------------------------------------------------------------
inline constexpr std::uint32_t kInfinite = platform::process::kInfiniteWait;

// A new event object in process, with a handle that grants access (EVENT_ALL_ACCESS is what a program
// gets from creating one). Null when the process exited or the pool is out.
HANDLE createEvent(PEPROCESS process, bool manualReset, bool initialState, ACCESS_MASK access);
// STATUS_INVALID_HANDLE for a handle that is not an event of process. The rights a user program needs
// are checked: EVENT_MODIFY_STATE to set and reset, SYNCHRONIZE to wait (else STATUS_ACCESS_DENIED).
NTSTATUS setEvent(PEPROCESS process, HANDLE event);
NTSTATUS resetEvent(PEPROCESS process, HANDLE event);
// Waits up to timeoutMs of machine time (kInfinite: no limit; in Test clock mode time moves only when
// the test advances it): STATUS_SUCCESS or STATUS_TIMEOUT. Closing the handle meanwhile does not end
// the wait.
NTSTATUS waitEvent(PEPROCESS process, HANDLE event, std::uint32_t timeoutMs = kInfinite);
// The event's signal state (0 or 1), or -1 for a handle that is not an event of process.
long eventState(PEPROCESS process, HANDLE event);

// ---- handles -------------------------------------------------------------------------------------
// STATUS_INVALID_HANDLE for a handle that is not open in process. Closing the last handle of a device
// file sends cleanup, and close once the file object's last reference is gone.
NTSTATUS closeHandle(PEPROCESS process, HANDLE handle);
std::size_t handleCount(PEPROCESS process);

// ---- device I/O ----------------------------------------------------------------------------------
// Opens device (the top of its stack receives the requests): a file object bound to process and
// IRP_MJ_CREATE in process's context. On success *file receives a handle in process's table; a failed
// create answers its status and leaves no handle (and sends no cleanup or close). Plug and Play counts
// the open file on the device's node until its last reference goes.
NTSTATUS openDevice(PEPROCESS process, PDEVICE_OBJECT device, HANDLE* file);
// Opens name (UTF-16 as given, may hold binary data) relative to the open file `related` of process: the
// driver of that file's device sees IRP_MJ_CREATE with FileName and RelatedFileObject set.
NTSTATUS openRelative(PEPROCESS process, HANDLE related, std::u16string_view name, HANDLE* file);
// IRP_MJ_READ / IRP_MJ_WRITE through a file handle of process, synchronously (platform/kernel/internal/
// user_io.h has the rules); *bytes (may be null) receives the request's Information.
NTSTATUS readFile(PEPROCESS process, HANDLE file, void* buffer, std::uint32_t length, std::uint32_t* bytes);
NTSTATUS writeFile(PEPROCESS process, HANDLE file, const void* buffer, std::uint32_t length,
                   std::uint32_t* bytes);
// IRP_MJ_DEVICE_CONTROL through a file handle of process, in the calling thread at PASSIVE_LEVEL with
// process current. input and output are addresses in process (they may be the same block).
// METHOD_BUFFERED: the driver sees a system buffer of max(inLength, outLength) bytes holding a copy of
// the input; when the request completes with a status that is not an error, min(Information, outLength)
// bytes go back to output and *bytesReturned receives that count; on an error status nothing goes back
// and *bytesReturned is 0. The direct and neither methods are as platform/kernel/internal/user_io.h
// says. An input or output range the process cannot access answers STATUS_ACCESS_VIOLATION (nothing
// is sent).
NTSTATUS deviceIoControl(PEPROCESS process, HANDLE file, std::uint32_t ioControlCode, const void* input,
                         std::uint32_t inLength, void* output, std::uint32_t outLength,
                         std::uint32_t* bytesReturned);

// ---- user views ----------------------------------------------------------------------------------
struct View {
    void* userAddress; // the view's first page
    std::size_t bytes; // whole pages
};
std::vector<View> views(PEPROCESS process);
// The process whose user range holds address (views and allocations), or null (also once reaped).
PEPROCESS viewOwner(const void* address);

// ---- privileges and service requests -------------------------------------------------------------
void setPrivilege(PEPROCESS process, long privilege, bool held);
// The service keys ZwUnloadDriver was asked to unload since boot, oldest first (UTF-8).
std::vector<std::string> unloadRequests();

// ---- accounting ----------------------------------------------------------------------------------
struct Live {
    std::uint64_t processes; // created and not exited (the system process not counted)
    std::uint64_t handles;   // open in every process
    std::uint64_t views;     // mapped in every process (exited ones too)
    std::uint64_t kept;      // processes not yet reaped (exited ones waiting for views or threads too)
};
Live live();
// A printable list of what is alive ("" when nothing is); after a machine shut down, what it left.
std::string report();

} // namespace sim::process

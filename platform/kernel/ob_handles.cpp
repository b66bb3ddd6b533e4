// Per-process handle tables and event objects. A handle's entry holds one reference on its object;
// ObReferenceObjectByHandle takes another under the table's lock, so that a handle closed meanwhile
// cannot free the object under the caller. Handle values come from one counter that only grows (0x104,
// 0x108, ...), so no value names two objects within a machine, and a handle of one process is never
// open in another.
#include "platform/kernel/ob_handles.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/process.h"

#include <atomic>

namespace platform::process {
namespace {

// ReferenceHandle compares types by address, so this one instance is the identity of the event
// type; a copy of it would not match.
const ob::ObjectType kEventType{"Event", nullptr};

// Shared by the tables of all processes, hence atomic: a process's lock does not keep out inserts
// into another's table. The first value handed out is 4 * 0x40 + 4 = 0x104.
std::atomic<std::uint64_t> g_handleCounter{0x40};

} // namespace

const ob::ObjectType* EventObjectType() {
    return &kEventType;
}

// Takes no reference of its own: on success the caller's reference passes to the table, and
// closing the handle drops it. On failure the handle is null and the reference is still the
// caller's.
NTSTATUS InsertHandle(PEPROCESS process, void* object, ACCESS_MASK access, HANDLE* handle) {
    ProcessState* s = StateOf(process, "InsertHandle");
    *handle = nullptr;
    if (!s)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard lock(s->lock);
    // Tested under the same lock as the insertion, so that no entry joins the table of a process
    // already marked exited.
    if (s->exited)
        return STATUS_PROCESS_IS_TERMINATING;
    // Relaxed order is enough, since only the uniqueness of the number matters; the table itself
    // is guarded by the lock.
    const std::uint64_t value = 4 * g_handleCounter.fetch_add(1, std::memory_order_relaxed) + 4;
    s->handles.emplace(value, HandleEntry{object, access});
    *handle = reinterpret_cast<HANDLE>(value);
    return STATUS_SUCCESS;
}

// On success the caller owns a new reference and must drop it. A null expected type accepts any
// object. The granted access is reported but not checked here; that is left to the caller.
NTSTATUS ReferenceHandle(PEPROCESS process, HANDLE handle, const ob::ObjectType* expected, void** object,
                         ACCESS_MASK* granted) {
    *object = nullptr;
    ProcessState* s = StateOf(process, "ReferenceHandle");
    if (!s)
        return STATUS_INVALID_HANDLE;
    std::lock_guard lock(s->lock);
    auto it = s->handles.find(reinterpret_cast<std::uint64_t>(handle));
    if (it == s->handles.end())
        return STATUS_INVALID_HANDLE;
    if (expected && ob::TypeOf(it->second.object) != expected)
        return STATUS_OBJECT_TYPE_MISMATCH;
    ObReferenceObject(it->second.object);
    *object = it->second.object;
    if (granted)
        *granted = it->second.access;
    return STATUS_SUCCESS;
}

namespace {

// Gives up the entry's hold on its object. Both callers have erased the entry and released the
// table's lock by then, so whatever the release sets off runs outside that lock. callDrivers
// matters for file objects alone.
void CloseEntry(PEPROCESS process, const HandleEntry& entry, bool callDrivers) {
    if (ob::TypeOf(entry.object) == FileObjectType())
        FileHandleClosed(process, entry.object, callDrivers);
    else
        ObDereferenceObject(entry.object);
}

} // namespace

NTSTATUS CloseHandle(PEPROCESS process, HANDLE handle) {
    ProcessState* s = StateOf(process, "CloseHandle");
    if (!s)
        return STATUS_INVALID_HANDLE;
    HandleEntry entry{};
    {
        std::lock_guard lock(s->lock);
        auto it = s->handles.find(reinterpret_cast<std::uint64_t>(handle));
        if (it == s->handles.end())
            return STATUS_INVALID_HANDLE;
        // Copied out before the erase destroys the entry. Because lookup and erase share one lock
        // hold, of two threads closing the same handle one gets the entry and the other
        // STATUS_INVALID_HANDLE, so the reference is dropped once.
        entry = it->second;
        s->handles.erase(it);
    }
    CloseEntry(process, entry, true);
    return STATUS_SUCCESS;
}

void CloseAllHandles(PEPROCESS process, bool callDrivers) {
    ProcessState* s = StateOf(process, "CloseAllHandles");
    if (!s)
        return;
    // Takes one entry per round and starts again from the beginning, because the table may change
    // while the lock is released for CloseEntry; an iterator kept across rounds could dangle.
    for (;;) {
        HandleEntry entry{};
        {
            std::lock_guard lock(s->lock);
            if (s->handles.empty())
                return;
            entry = s->handles.begin()->second;
            s->handles.erase(s->handles.begin());
        }
        CloseEntry(process, entry, callDrivers);
    }
}

} // namespace platform::process

namespace {
OBJECT_TYPE g_eventObjectType{platform::process::EventObjectType()};
POBJECT_TYPE g_eventObjectTypePointer = &g_eventObjectType;
} // namespace

// Points to a pointer, so callers pass *ExEventObjectType as the objectType of
// ObReferenceObjectByHandle.
POBJECT_TYPE* ExEventObjectType = &g_eventObjectTypePointer;

// Looks the handle up in the current process's table. On success the caller must release the
// object with ObDereferenceObject; on failure the object is null and handleInformation is left
// untouched.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                   KPROCESSOR_MODE accessMode, PVOID* object,
                                   POBJECT_HANDLE_INFORMATION handleInformation) {
    if (KeGetCurrentIrql() > APC_LEVEL)
        platform::VerifierFail("ObReferenceObjectByHandle", "called at IRQL %u (APC_LEVEL at most)",
                               KeGetCurrentIrql());
    if (!object) {
        platform::VerifierFail("ObReferenceObjectByHandle", "no place for the object");
        return STATUS_INVALID_PARAMETER;
    }
    *object = nullptr;
    void* found = nullptr;
    ACCESS_MASK granted = 0;
    NTSTATUS status = platform::process::ReferenceHandle(
        PsGetCurrentProcess(), handle, objectType ? objectType->ob : nullptr, &found, &granted);
    // Every desired bit must be granted: with 0x1 granted and 0x3 desired, the and gives 0x1,
    // which is not 0x3, so access is denied. KernelMode callers skip this test.
    if (NT_SUCCESS(status) && accessMode == UserMode && (granted & desiredAccess) != desiredAccess) {
        // ReferenceHandle has already taken a reference, which would leak if the refusal did not
        // return it.
        ObDereferenceObject(found);
        found = nullptr;
        status = STATUS_ACCESS_DENIED;
    }
    if (NT_SUCCESS(status)) {
        *object = found;
        if (handleInformation) {
            handleInformation->HandleAttributes = 0;
            handleInformation->GrantedAccess = granted;
        }
    }
    return status;
}

// Event objects of user processes by handle: what CreateEvent, SetEvent and ResetEvent do in a process,
// and the waits and reads the test-control API makes on them.
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/ob_handles.h"
#include "platform/kernel/pool.h"

namespace platform::process {
namespace {

// Turns a process handle into a referenced event, applies one kernel event call to it and drops
// the reference again. Setting, resetting and waiting go through ReferenceEvent, which also checks
// access rights, while UserEventState looks the handle up directly. Creation runs the other way:
// object first, then initialization, then the handle, so that no handle leads to an uninitialized
// event.
constexpr ULONG kEventTag = PoolTag("Even");

// The event of a handle of process, referenced, after checking that the handle grants `needed`.
NTSTATUS ReferenceEvent(PEPROCESS process, HANDLE handle, ACCESS_MASK needed, PKEVENT* event) {
    void* object = nullptr;
    ACCESS_MASK granted = 0;
    *event = nullptr;
    NTSTATUS status = ReferenceHandle(process, handle, EventObjectType(), &object, &granted);
    // A handle to another kind of object is reported just like a handle that does not exist.
    if (status == STATUS_OBJECT_TYPE_MISMATCH)
        status = STATUS_INVALID_HANDLE;
    // Every needed bit must be granted. The lookup has already taken a reference, so a refusal has
    // to drop it; the caller gets a null event and owes nothing.
    if (NT_SUCCESS(status) && (granted & needed) != needed) {
        ObDereferenceObject(object);
        status = STATUS_ACCESS_DENIED;
    }
    if (NT_SUCCESS(status))
        *event = static_cast<PKEVENT>(object);
    return status;
}

} // namespace

HANDLE CreateUserEvent(PEPROCESS process, bool manualReset, bool initialState, ACCESS_MASK access) {
    if (!StateOf(process, "CreateEvent"))
        return nullptr;
    void* object = ob::CreateObject(EventObjectType(), sizeof(KEVENT), kEventTag);
    if (!object)
        return nullptr;
    KeInitializeEvent(static_cast<PKEVENT>(object), manualReset ? NotificationEvent : SynchronizationEvent,
                      initialState ? TRUE : FALSE);
    HANDLE handle = nullptr;
    // Without a handle nobody could reach the object, so its creation reference is dropped here.
    // On success no reference is dropped.
    if (!NT_SUCCESS(InsertHandle(process, object, access, &handle))) {
        ObDereferenceObject(object);
        return nullptr;
    }
    return handle;
}

NTSTATUS SetUserEvent(PEPROCESS process, HANDLE event) {
    PKEVENT e = nullptr;
    NTSTATUS status = ReferenceEvent(process, event, EVENT_MODIFY_STATE, &e);
    if (NT_SUCCESS(status)) {
        KeSetEvent(e, IO_NO_INCREMENT, FALSE);
        ObDereferenceObject(e);
    }
    return status;
}

NTSTATUS ResetUserEvent(PEPROCESS process, HANDLE event) {
    PKEVENT e = nullptr;
    NTSTATUS status = ReferenceEvent(process, event, EVENT_MODIFY_STATE, &e);
    if (NT_SUCCESS(status)) {
        KeResetEvent(e);
        ObDereferenceObject(e);
    }
    return status;
}

NTSTATUS WaitUserEvent(PEPROCESS process, HANDLE event, std::uint32_t timeoutMs) {
    PKEVENT e = nullptr;
    NTSTATUS status = ReferenceEvent(process, event, SYNCHRONIZE, &e);
    if (NT_SUCCESS(status)) {
        LARGE_INTEGER timeout;
        // Negative means relative, in units of 100 ns: 250 ms becomes -2,500,000. Widening before
        // the multiplication keeps large values from overflowing. Zero stays zero and only tests
        // the event; for kInfiniteWait the result goes unused and a null pointer is passed.
        timeout.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10'000;
        // The reference is held until the wait ends, so the event outlives a handle closed
        // meanwhile.
        status = KeWaitForSingleObject(e, UserRequest, UserMode, FALSE,
                                       timeoutMs == kInfiniteWait ? nullptr : &timeout);
        ObDereferenceObject(e);
    }
    return status;
}

// Checks the handle's type but no access right, so a handle without SYNCHRONIZE can be read too.
// -1 marks a failed lookup, apart from the state 0 of an unsignalled event.
long UserEventState(PEPROCESS process, HANDLE event) {
    void* object = nullptr;
    if (!NT_SUCCESS(ReferenceHandle(process, event, EventObjectType(), &object, nullptr)))
        return -1;
    const long state = KeReadStateEvent(static_cast<PKEVENT>(object));
    ObDereferenceObject(object);
    return state;
}

} // namespace platform::process

// WaitForSingleObject, WaitForMultipleObjects and Sleep: the handles' objects are referenced when the
// wait begins (so closing a handle meanwhile does not end the wait) and waited for with the dispatcher's
// user-mode wait, with the deadline on the machine clock: the thread counts as blocked for the idle
// check meanwhile, and the wait fails once the thread's process has exited.
#include "platform/kernel/internal/dispatcher.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/ob.h"
#include "platform/kernel/process.h"
#include "platform/win32/internal/desktop_state.h"
#include "platform/win32/internal/status_errors.h"
#include "platform/win32/internal/waitable.h"
#include "platform/win32/last_error.h"
#include "platform/win32/sync.h"

#include <array>
#include <thread>

namespace platform::win32 {

NTSTATUS ReferenceWaitable(HANDLE handle, DISPATCHER_HEADER** object) {
    *object = nullptr;
    void* body = nullptr;
    ACCESS_MASK granted = 0;
    NTSTATUS status = process::ReferenceHandle(PsGetCurrentProcess(), handle, nullptr, &body, &granted);
    if (NT_SUCCESS(status)) {
        const ob::ObjectType* type = ob::TypeOf(body);
        if (type != process::EventObjectType() && type != ThreadObjectType())
            status = STATUS_INVALID_HANDLE;
        else if ((granted & SYNCHRONIZE) == 0)
            status = STATUS_ACCESS_DENIED;
        if (NT_SUCCESS(status))
            *object = static_cast<DISPATCHER_HEADER*>(body); // both bodies start with the header
        else
            ObDereferenceObject(body);
    }
    return status;
}

} // namespace platform::win32

namespace {

std::uint64_t DeadlineOf(DWORD milliseconds) {
    if (milliseconds == INFINITE)
        return platform::dispatcher::kNoDeadline;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10'000;
    return platform::dispatcher::DeadlineOf(&timeout);
}

} // namespace

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    if (platform::win32::desktop::AtPassiveLevel("Sleep"))
        platform::dispatcher::WaitUser(nullptr, 0, false, DeadlineOf(milliseconds));
}

DWORD SleepEx(DWORD milliseconds, BOOL) {
    Sleep(milliseconds);
    return 0;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &handle, TRUE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (!platform::win32::desktop::AtPassiveLevel("WaitForMultipleObjects"))
        return WAIT_FAILED;
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::array<DISPATCHER_HEADER*, MAXIMUM_WAIT_OBJECTS> objects{};
    NTSTATUS status = STATUS_SUCCESS;
    DWORD referenced = 0;
    for (; referenced < count && NT_SUCCESS(status); ++referenced)
        status = platform::win32::ReferenceWaitable(handles[referenced], &objects[referenced]);
    if (!NT_SUCCESS(status))
        --referenced; // the failed one holds no reference
    // Waiting for all of a set that names one object twice is refused (it could never be satisfied
    // for an auto-reset event).
    for (DWORD i = 0; NT_SUCCESS(status) && waitAll != 0 && i < count; ++i)
        for (DWORD j = i + 1; j < count; ++j)
            if (objects[i] == objects[j])
                status = STATUS_INVALID_PARAMETER;
    DWORD result = WAIT_FAILED;
    if (NT_SUCCESS(status)) {
        status =
            platform::dispatcher::WaitUser(objects.data(), count, waitAll != 0, DeadlineOf(milliseconds));
        if (status == platform::dispatcher::kWaitProcessExited)
            platform::win32::FailWithStatus(status);
        else
            result = status == STATUS_TIMEOUT ? WAIT_TIMEOUT
                     : waitAll != 0 || count == 1
                         ? WAIT_OBJECT_0
                         : WAIT_OBJECT_0 + static_cast<DWORD>(status - STATUS_WAIT_0);
    } else {
        platform::win32::FailWithStatus(status);
    }
    for (DWORD i = 0; i < referenced; ++i)
        ObDereferenceObject(objects[i]);
    return result;
}

// CreateEvent, SetEvent and ResetEvent over the process layer's event objects.
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/process.h"
#include "platform/win32/internal/status_errors.h"
#include "platform/win32/last_error.h"
#include "platform/win32/sync.h"

namespace {

// Both CreateEvent forms end in MakeEvent, which creates an unnamed event in the calling process,
// while SetEvent and ResetEvent pass the handle to the process layer and leave a failing status to
// FailWithStatus.
HANDLE MakeEvent(BOOL manualReset, BOOL initialState, bool named) {
    HANDLE event = nullptr;
    // A name is refused, not ignored: callers meaning to share an event would otherwise each wait
    // on a private one.
    if (named) {
        SetLastError(ERROR_NOT_SUPPORTED);
    } else {
        event = platform::process::CreateUserEvent(PsGetCurrentProcess(), manualReset != 0, initialState != 0,
                                                   EVENT_ALL_ACCESS);
        // Set on success too, since callers commonly test for ERROR_ALREADY_EXISTS after getting a
        // valid handle.
        SetLastError(event != nullptr ? ERROR_SUCCESS : ERROR_NO_SYSTEM_RESOURCES);
    }
    return event;
}

} // namespace

// Only the presence of a name matters, so no text conversion is needed.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    return MakeEvent(manualReset, initialState, name != nullptr);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    return MakeEvent(manualReset, initialState, name != nullptr);
}

BOOL SetEvent(HANDLE event) {
    const NTSTATUS status = platform::process::SetUserEvent(PsGetCurrentProcess(), event);
    return NT_SUCCESS(status) ? TRUE : platform::win32::FailWithStatus(status);
}

BOOL ResetEvent(HANDLE event) {
    const NTSTATUS status = platform::process::ResetUserEvent(PsGetCurrentProcess(), event);
    return NT_SUCCESS(status) ? TRUE : platform::win32::FailWithStatus(status);
}

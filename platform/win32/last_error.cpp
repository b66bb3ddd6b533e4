// The thread's last error and the table that turns kernel statuses into error codes.
#include "platform/win32/last_error.h"
#include "platform/kernel/pnp.h" // STATUS_INVALID_DEVICE_STATE
#include "platform/kernel/process.h"
#include "platform/kernel/user_memory.h" // STATUS_DATATYPE_MISALIGNMENT
#include "platform/win32/internal/status_errors.h"

namespace {

// Each thread starts at ERROR_SUCCESS and reaches only its own copy through these functions, so no
// lock is needed.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// Several statuses may share one error (STATUS_INVALID_HANDLE and STATUS_OBJECT_TYPE_MISMATCH both
// give ERROR_INVALID_HANDLE), so an error cannot be turned back into its status.
struct StatusError {
    NTSTATUS status;
    DWORD error;
};

// The statuses the drivers and the I/O manager answer, and what a program sees for each.
constexpr StatusError kStatusErrors[] = {
    {STATUS_SUCCESS, ERROR_SUCCESS},
    {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
    {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
    {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
    {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    {STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
    {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
    {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
    {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
    {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
    {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
    {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
    {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
    {STATUS_INVALID_BUFFER_SIZE, ERROR_INVALID_USER_BUFFER},
    {STATUS_PRIVILEGE_NOT_HELD, ERROR_PRIVILEGE_NOT_HELD},
    {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
    {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
    {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
    {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
    {STATUS_PENDING, ERROR_IO_PENDING},
    {STATUS_DEVICE_REMOVED, ERROR_DEVICE_REMOVED},
    {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
    {STATUS_NO_MATCH, ERROR_NO_MATCH},
    {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
    {STATUS_DATATYPE_MISALIGNMENT, ERROR_NOACCESS},
    {STATUS_PROCESS_IS_TERMINATING, ERROR_ACCESS_DENIED},
};

} // namespace

// Reading does not clear the value: it stays until the thread's next SetLastError.
DWORD GetLastError() {
    return t_lastError;
}

void SetLastError(DWORD error) {
    t_lastError = error;
}

namespace platform::win32 {

// Searches the table from the top and takes the first match, so a second row for the same status
// would have no effect.
DWORD ErrorFromStatus(NTSTATUS status) {
    for (const StatusError& entry : kStatusErrors)
        if (entry.status == status)
            return entry.error;
    // Any status without a row ends here, success statuses included; one that programs must tell
    // apart needs its own row.
    return ERROR_MR_MID_NOT_FOUND;
}

// STATUS_PENDING leaves ERROR_IO_PENDING, so a FALSE made here can also mean that a request is
// still running.
BOOL FailWithStatus(NTSTATUS status) {
    SetLastError(ErrorFromStatus(status));
    return 0;
}

// For callers that already hold an error code; it is stored as given, without the table.
BOOL FailWithError(DWORD error) {
    SetLastError(error);
    return 0;
}

} // namespace platform::win32

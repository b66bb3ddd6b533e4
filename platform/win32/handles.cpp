// CloseHandle over the process's handle table.
#include "platform/win32/handles.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/process.h"
#include "platform/win32/internal/status_errors.h"
#include "platform/win32/last_error.h"

// Settles null and INVALID_HANDLE_VALUE before the handle table is asked, so neither reaches the
// process layer; for other values a failed NTSTATUS from that layer becomes the BOOL result
// through FailWithStatus.
BOOL CloseHandle(HANDLE handle) {
    BOOL result = TRUE;
    if (handle == nullptr)
        result = platform::win32::FailWithError(ERROR_INVALID_HANDLE);
    else if (handle != INVALID_HANDLE_VALUE) {
        const NTSTATUS status = platform::process::CloseHandle(PsGetCurrentProcess(), handle);
        if (!NT_SUCCESS(status))
            result = platform::win32::FailWithStatus(status);
    }
    return result;
}

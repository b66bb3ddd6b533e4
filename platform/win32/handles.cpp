// CloseHandle over the process's handle table.
#include "platform/win32/handles.h"
#include "platform/kernel/process.h"
#include "platform/sim/process.h"
#include "platform/win32/last_error.h"
#include "platform/win32/status_errors.h"

BOOL CloseHandle(HANDLE handle) {
    BOOL result = TRUE;
    if (handle == nullptr)
        result = platform::win32::FailWithError(ERROR_INVALID_HANDLE);
    else if (handle != INVALID_HANDLE_VALUE) {
        const NTSTATUS status = sim::process::closeHandle(PsGetCurrentProcess(), handle);
        if (!NT_SUCCESS(status))
            result = platform::win32::FailWithStatus(status);
    }
    return result;
}

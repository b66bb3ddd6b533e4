// Platform-internal: the error code a program sees for a kernel status (what GetLastError answers after
// a device request or a handle operation failed). Not for system code.
#pragma once

#include "platform/win32/win_types.h"

namespace platform::win32 {

DWORD ErrorFromStatus(NTSTATUS status);
// SetLastError(ErrorFromStatus(status)); answers FALSE for the caller to return.
BOOL FailWithStatus(NTSTATUS status);
BOOL FailWithError(DWORD error);

} // namespace platform::win32

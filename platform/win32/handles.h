// Closing handles of the calling simulated process: events, threads and device files (a device file's
// last handle sends cleanup, then close once the file object's last reference is gone). A process that
// exits closes the handles it still has.
#pragma once

#include "platform/win32/win_types.h"

// FALSE with ERROR_INVALID_HANDLE for a handle that is not open in the calling process (null, closed,
// another process's). INVALID_HANDLE_VALUE names the calling process itself and is not closed: TRUE.
// Closing a handle that another thread waits on does not end that wait.
BOOL CloseHandle(HANDLE handle);

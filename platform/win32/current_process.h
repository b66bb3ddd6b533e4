// The calling process and reading or writing its own memory without faulting. ReadProcessMemory and
// WriteProcessMemory on the calling process are how a program touches memory that may go away under it
// (a view a driver mapped and may withdraw): an address that is not, or no longer, accessible answers
// FALSE instead of raising a fault. Other processes cannot be named here.
#pragma once

#include "platform/win32/win_types.h"

// The pseudo handle that names the calling process (it needs no closing).
HANDLE GetCurrentProcess();
// The calling process's id (the kernel's id of the simulated process; never 0).
DWORD GetCurrentProcessId();

// Copies size bytes from base in process to buffer. Only the calling process can be named:
// ERROR_INVALID_HANDLE for any other handle. A range that is not accessible memory of the calling
// process answers FALSE with ERROR_PARTIAL_COPY and *bytesRead 0 (buffer then holds no promise).
// bytesRead may be null.
BOOL ReadProcessMemory(HANDLE process, LPCVOID base, LPVOID buffer, SIZE_T size, SIZE_T* bytesRead);
// The same in the other direction; nothing is written when the range is not accessible.
BOOL WriteProcessMemory(HANDLE process, LPVOID base, LPCVOID buffer, SIZE_T size, SIZE_T* bytesWritten);

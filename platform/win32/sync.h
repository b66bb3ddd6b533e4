// Events and waits of the calling simulated process. An event made here is a kernel event object in the
// process's handle table (full access), so a driver can reference it from a handle the program passes.
// Waits take event and thread handles; their time-outs run on the machine clock (in Test mode time
// moves only when the test advances it). There are no named objects and no alertable waits.
#pragma once

#include "platform/win32/win_types.h"

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0x000;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x080;
inline constexpr DWORD WAIT_TIMEOUT = 0x102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// manualReset FALSE: an auto-reset event (a wait consumes the signal; signals do not count). Null with
// the last error when it cannot be made; a name is not supported (ERROR_NOT_SUPPORTED).
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCSTR name);
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCWSTR name);
// FALSE with ERROR_INVALID_HANDLE for a handle that is not an event of the calling process.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED with the last error (ERROR_INVALID_HANDLE for a handle
// that is not a waitable object of the calling process when the wait begins). A thread handle is
// signalled once its thread has ended. Closing the handle meanwhile does not end the wait.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// waitAll FALSE: WAIT_OBJECT_0 + the lowest index of a signalled object; TRUE: WAIT_OBJECT_0 once every
// one is signalled (auto-reset events among them are consumed together). WAIT_FAILED with
// ERROR_INVALID_PARAMETER for 0 or more than MAXIMUM_WAIT_OBJECTS handles, and for a wait for all that
// names one object twice.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

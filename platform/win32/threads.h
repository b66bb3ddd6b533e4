// Threads of the calling simulated process, thread ids, priorities and sleeping. A thread made with
// CreateThread runs on an OS thread of its own, bound to the creating process (the kernel sees that
// process as current in it); its handle is waitable and is signalled once the thread has ended. A
// process that exits does not end its threads: they run on, and calls that would add to the exited
// process fail. Sleeps run on the machine clock.
#pragma once

#include "platform/win32/win_types.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);
using PTHREAD_START_ROUTINE = LPTHREAD_START_ROUTINE;

inline constexpr DWORD CREATE_SUSPENDED = 0x4;
inline constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x10000;

inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// Starts start(parameter) at once on a thread of the calling process and answers its handle (the
// thread's id goes to *threadId when given), or null with the last error (ERROR_INVALID_PARAMETER for a
// missing routine or CREATE_SUSPENDED, which is not offered). The stack size is a hint; threads get the
// default stack.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId);
// The priority is recorded (the OS thread's scheduling is left as it is). FALSE with
// ERROR_INVALID_HANDLE for a handle that is not a thread of the calling process and
// ERROR_INVALID_PARAMETER for a value other than the THREAD_PRIORITY_ levels.
BOOL SetThreadPriority(HANDLE thread, int priority);
// THREAD_PRIORITY_ERROR_RETURN for a handle that is not a thread of the calling process.
int GetThreadPriority(HANDLE thread);
// The exit code once the thread has ended; STILL_ACTIVE (259) before.
inline constexpr DWORD STILL_ACTIVE = 259;
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// Unique within the OS process, never 0.
DWORD GetCurrentThreadId();

// Sleep(0) gives up the rest of the time slice; other values wait that many milliseconds of machine
// time. SleepEx waits the same way (there are no APCs to be alerted by) and answers 0.
void Sleep(DWORD milliseconds);
DWORD SleepEx(DWORD milliseconds, BOOL alertable);

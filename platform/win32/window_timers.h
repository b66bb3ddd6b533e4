// Window timers on the machine clock. A timer belongs to the thread that set it; when it falls due the
// clock marks it and wakes the thread, and the thread's queue hands out WM_TIMER (wParam the id,
// lParam the timer procedure or 0) once it has nothing else. A timer that falls due again before its
// WM_TIMER was taken yields no second message; its phase is kept (a 10 ms timer set at t falls due at
// t + 10, t + 20, ...). WM_TIMER is posted by the clock, never sent; the clock takes no lock a thread
// of a program may hold. A WM_TIMER already due when the timer is killed is still handed out.
#pragma once

#include "platform/win32/window_types.h"

using TIMERPROC = void (*)(HWND window, UINT message, UINT_PTR id, DWORD timeMs);

inline constexpr UINT USER_TIMER_MINIMUM = 10;         // ms; shorter periods are raised to it
inline constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF; // ms; longer periods are lowered to it

// Sets (or, for an existing window and id, replaces: new period and procedure, counted from now) a
// timer and answers its id. window null: a thread timer; id replaces the thread's timer of that id, or,
// when it has none, is ignored and a new id is answered. A window of another thread is refused: 0 with
// ERROR_WINDOW_OF_OTHER_THREAD (ERROR_INVALID_WINDOW_HANDLE for no window).
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT periodMs, TIMERPROC procedure);
// FALSE when the calling thread has no such timer.
BOOL KillTimer(HWND window, UINT_PTR id);

// Milliseconds of the machine clock since boot (wrapping after 2^32 ms).
DWORD GetTickCount();

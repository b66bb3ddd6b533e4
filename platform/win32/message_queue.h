// Message queues. Every thread that makes a windowing call gets a queue of its own (also threads the
// platform did not start); its windows' messages and its thread messages arrive there. A queue hands
// out, in this order: messages sent to it from other threads (run inside GetMessageW / PeekMessageW,
// never returned), posted messages (first in, first out), mouse and keyboard input, WM_QUIT once
// PostQuitMessage was called, WM_PAINT for a shown window with something to repaint (parents before
// children), and WM_TIMER for timers that fell due (Timers: window_timers.h).
//
// Sending. SendMessageW to a window of the calling thread calls its procedure at once. To another
// thread's window it queues the message there and waits, serving the messages sent to its own queue
// meanwhile (two threads that send to each other do not deadlock); the answer is the procedure's. A
// queue whose thread ends or whose process exits answers the messages waiting in it with 0. A thread
// of no user process that has no queue (the kernel's threads, a test's own thread) waits at most
// 5000 ms of machine time (and never longer in real time) and then gives up with 0: its message is
// taken back, unless it has begun to run, which is then waited for (the procedure may be reading what
// lParam points to).
//
// A process whose exit came while one of its threads waits for messages sees GetMessageW answer 0
// (WM_QUIT with code 0) from then on.
#pragma once

#include "platform/win32/window_types.h"

// GetMessageW / PeekMessageW filters: window null takes the thread's messages for all its windows and
// its thread messages; HWND(-1) only thread messages; a window that window and its descendants. first
// and last bound the message numbers (both 0: all). WM_QUIT passes every filter.
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr UINT PM_NOYIELD = 0x0002;

// Waits for a message; answers 0 for WM_QUIT, -1 (with ERROR_INVALID_WINDOW_HANDLE) when the window
// filter names no window of the thread, otherwise non-zero.
BOOL GetMessageW(LPMSG message, HWND window, UINT first, UINT last);
// As GetMessageW without waiting: FALSE when nothing is there. PM_NOREMOVE leaves the message queued.
BOOL PeekMessageW(LPMSG message, HWND window, UINT first, UINT last, UINT removeFlags);
// Waits until the queue has something (a sent message is served and ends the wait).
BOOL WaitMessage();
// Posts WM_CHAR (WM_SYSCHAR with Alt) for a key-down of a key that types a character (letters, digits,
// space, Enter, Backspace, Tab, Escape). TRUE for key messages.
BOOL TranslateMessage(const MSG* message);
// Calls the procedure of the message's window (on its thread only); a WM_TIMER with a timer procedure
// calls that procedure instead, when it is the procedure of one of the thread's timers. Answers the
// procedure's result (0 for a thread message).
LRESULT DispatchMessageW(const MSG* message);

// Queues a message for the window's thread (a null window posts a thread message to the calling thread).
// FALSE with ERROR_INVALID_WINDOW_HANDLE, or ERROR_NOT_ENOUGH_QUOTA when 10000 messages are already
// queued there. Any thread may post, from any process; the message carries no data of its own.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Makes the calling thread's queue hand out WM_QUIT with wParam code once nothing is posted or input.
void PostQuitMessage(int code);

// 0 with ERROR_INVALID_WINDOW_HANDLE for no window; 0 with ERROR_TIMEOUT when a thread of no process
// gave up waiting.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Queues the message for another thread's window without waiting for it (calls the procedure at once
// for the calling thread's own window).
BOOL SendNotifyMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// A message number in 0xC000..0xFFFF for the text, the same for every caller on the machine (letters
// compared without regard to case); 0 for a null or empty text, or when the numbers are exhausted.
UINT RegisterWindowMessageW(LPCWSTR text);
UINT RegisterWindowMessageA(LPCSTR text);

// Device-change messages: a window registers for the arrivals and removals of the device interfaces of
// one class (or of every class) and is sent WM_DEVICECHANGE for each: wParam DBT_DEVICEARRIVAL when an
// interface is enabled, DBT_DEVICEREMOVECOMPLETE when it is disabled or its device removed; lParam
// points to a DEV_BROADCAST_DEVICEINTERFACE_W naming the class and the interface's path ("\\?\..."),
// valid while the message is handled. The message is sent from the thread that changed the interface,
// after the driver's own work for the change (a removal: after the device's stack is gone), to each
// registered window in the order of registration, each answered before the next (a window that has not
// answered after 5000 ms, even one whose procedure is running, is given up on; it still handles the
// message, with a record of its own that stays valid until its procedure returns).
#pragma once

#include "platform/win32/device_broadcast.h" // the events and records
#include "platform/win32/window_types.h"

struct HDEVNOTIFY_TAG;
using HDEVNOTIFY = HDEVNOTIFY_TAG*;

// Flags of RegisterDeviceNotificationW.
inline constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x0;
inline constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 0x4;

// The recipient is a window (the only kind here). Registers it for the interfaces of filter's class (filter:
// a DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_size at least 32, its name not used), or of every class with
// DEVICE_NOTIFY_ALL_INTERFACE_CLASSES. Null with the last error: ERROR_INVALID_WINDOW_HANDLE (no such
// window), ERROR_INVALID_DATA (no filter, a size too small or another record type), ERROR_INVALID_FLAGS
// (flags other than those two). The registration ends with UnregisterDeviceNotification, or when the
// window is destroyed or its process exits.
HDEVNOTIFY RegisterDeviceNotificationW(HWND recipient, LPVOID filter, DWORD flags);
// FALSE with ERROR_INVALID_HANDLE for a handle that is not a registration.
BOOL UnregisterDeviceNotification(HDEVNOTIFY notification);

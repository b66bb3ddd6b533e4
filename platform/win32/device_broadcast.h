// The values and records of WM_DEVICECHANGE: the event codes in wParam and the record lParam points to
// for the arrival and removal of a device interface. A window asks for the interface events of a class
// with a DEV_BROADCAST_DEVICEINTERFACE_W filter naming that class.
#pragma once

#include "platform/win32/window_types.h"

#include <cstddef>

// ---- events (WM_DEVICECHANGE wParam) --------------------------------------------------------------
inline constexpr WPARAM DBT_DEVNODES_CHANGED = 0x0007;
inline constexpr WPARAM DBT_QUERYCHANGECONFIG = 0x0017;
inline constexpr WPARAM DBT_CONFIGCHANGED = 0x0018;
inline constexpr WPARAM DBT_CONFIGCHANGECANCELED = 0x0019;
inline constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
inline constexpr WPARAM DBT_DEVICEQUERYREMOVE = 0x8001;
inline constexpr WPARAM DBT_DEVICEQUERYREMOVEFAILED = 0x8002;
inline constexpr WPARAM DBT_DEVICEREMOVEPENDING = 0x8003;
inline constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr WPARAM DBT_DEVICETYPESPECIFIC = 0x8005;
inline constexpr WPARAM DBT_USERDEFINED = 0xFFFF;

// ---- records (WM_DEVICECHANGE lParam, and the filter of a registration) ----------------------------
inline constexpr DWORD DBT_DEVTYP_VOLUME = 2;
inline constexpr DWORD DBT_DEVTYP_PORT = 3;
inline constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;

// What every record starts with: its size in bytes and what follows.
struct DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
};

// A device interface of a class; dbcc_name is the interface's path, terminated (a filter leaves it
// empty and is 32 bytes long).
struct DEV_BROADCAST_DEVICEINTERFACE_W {
    DWORD dbcc_size;
    DWORD dbcc_devicetype; // DBT_DEVTYP_DEVICEINTERFACE
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    WCHAR dbcc_name[1];
};
using DEV_BROADCAST_DEVICEINTERFACE = DEV_BROADCAST_DEVICEINTERFACE_W;
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid) == 12);
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) == 28);
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32);

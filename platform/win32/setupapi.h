// Device installation enumeration, the part programs use to find device interfaces: a device
// information set is a snapshot of the enabled device interfaces of a class (or of all classes) taken
// when the set is made; its members are enumerated by index, and each member's detail gives the path
// that CreateFile opens. A set belongs to the process that made it until SetupDiDestroyDeviceInfoList.
#pragma once

#include "platform/win32/win_types.h"

// A device information set; compared against INVALID_HANDLE_VALUE like every failing handle.
using HDEVINFO = HANDLE;

inline constexpr DWORD DIGCF_DEFAULT = 0x01;
inline constexpr DWORD DIGCF_PRESENT = 0x02;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x04;
inline constexpr DWORD DIGCF_PROFILE = 0x08;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

inline constexpr DWORD SPINT_ACTIVE = 0x1;
inline constexpr DWORD SPINT_DEFAULT = 0x2;
inline constexpr DWORD SPINT_REMOVED = 0x4;

// One device of a set (the enumeration below does not fill it; callers pass null).
struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;
static_assert(sizeof(SP_DEVINFO_DATA) == 32);

// One interface of a set; the caller sets cbSize to 32.
struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved; // the layer's
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32);
static_assert(offsetof(SP_DEVICE_INTERFACE_DATA, InterfaceClassGuid) == 4);
static_assert(offsetof(SP_DEVICE_INTERFACE_DATA, Flags) == 20);
static_assert(offsetof(SP_DEVICE_INTERFACE_DATA, Reserved) == 24);

// An interface's path, null-terminated, in a block the caller sizes; cbSize is the size of the fixed
// part, 8 in both forms.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[1];
};
struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_A = SP_DEVICE_INTERFACE_DETAIL_DATA_A*;
using PSP_DEVICE_INTERFACE_DETAIL_DATA_W = SP_DEVICE_INTERFACE_DETAIL_DATA_W*;
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8);
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) == 4);
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == 4);

// A set of the enabled interfaces of classGuid (every class with DIGCF_ALLCLASSES and no class), or
// INVALID_HANDLE_VALUE with the last error: ERROR_INVALID_FLAGS without DIGCF_DEVICEINTERFACE,
// ERROR_INVALID_PARAMETER without a class or with an enumerator. The window is not used.
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, HWND parent, DWORD flags);
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND parent, DWORD flags);

// The memberIndex-th interface of class interfaceClassGuid in the set (counting only that class).
// FALSE with: ERROR_NO_MORE_ITEMS past the last one; ERROR_INVALID_USER_BUFFER when
// interfaceData->cbSize is not 32; ERROR_INVALID_HANDLE for a set that is not the calling process's;
// ERROR_INVALID_PARAMETER for a missing argument or a device record (not supported).
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* interfaceClassGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData);

// The interface's path. The required size (8-bit form: 4 + path bytes + 1; wide form: 4 + 2 x (path
// units + 1)) goes to *requiredSize when given. Without a block (size 0), or with a block smaller than
// that: FALSE with ERROR_INSUFFICIENT_BUFFER. A block whose cbSize is not 8, or a size without a block:
// ERROR_INVALID_USER_BUFFER. An interface record of another set: ERROR_INVALID_PARAMETER.
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA device);
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA device);

// FALSE with ERROR_INVALID_HANDLE for a set that is not the calling process's.
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

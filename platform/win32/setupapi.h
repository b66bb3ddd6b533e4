// Device installation enumeration, the part programs use to find device interfaces and the drivers of
// their devices: a device information set is a snapshot of the enabled device interfaces of a class (or
// of all classes) taken when the set is made, and of the devices they belong to; interfaces and devices
// are enumerated by index, and each interface's detail gives the path that CreateFile opens. A device's
// properties and its driver list come from what Plug and Play recorded of it (the identifiers it
// reported, the driver it installed) and from the drivers the machine's services offer. A set belongs
// to the process that made it until SetupDiDestroyDeviceInfoList, which also releases its driver lists.
#pragma once

#include "platform/win32/win_types.h"

#include <cstddef>
#include <cstdint>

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

// One device of a set; the caller sets cbSize to 32. DevInst numbers the devices of the set from 1.
struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;
static_assert(sizeof(SP_DEVINFO_DATA) == 32);
static_assert(offsetof(SP_DEVINFO_DATA, DevInst) == 20);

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

// The memberIndex-th interface of class interfaceClassGuid in the set (counting only that class, and
// only the given device's interfaces when a device record is given). FALSE with: ERROR_NO_MORE_ITEMS
// past the last one; ERROR_INVALID_USER_BUFFER when interfaceData->cbSize is not 32; ERROR_INVALID_HANDLE
// for a set that is not the calling process's; ERROR_INVALID_PARAMETER for a missing argument or a device
// record of another set.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* interfaceClassGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData);

// The interface's path, and (when device is given, its cbSize 32) the record of its device. The
// required size (8-bit form: 4 + path bytes + 1; wide form: 4 + 2 x (path units + 1)) goes to
// *requiredSize when given. Without a block (size 0), or with a block smaller than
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

// ---- devices of a set ------------------------------------------------------------------------------
// The memberIndex-th device of the set. FALSE with ERROR_NO_MORE_ITEMS past the last one,
// ERROR_INVALID_USER_BUFFER when device->cbSize is not 32, ERROR_INVALID_HANDLE for a set that is not the
// calling process's.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex, PSP_DEVINFO_DATA device);

// Device registry properties.
inline constexpr DWORD SPDRP_DEVICEDESC = 0x00;
inline constexpr DWORD SPDRP_HARDWAREID = 0x01;
inline constexpr DWORD SPDRP_COMPATIBLEIDS = 0x02;
inline constexpr DWORD SPDRP_SERVICE = 0x04;

// A property of the device as Plug and Play recorded it: the identifiers as REG_MULTI_SZ, the texts as
// REG_SZ. *requiredSize (when given) receives its bytes; a buffer smaller than that: FALSE with
// ERROR_INSUFFICIENT_BUFFER. A property the device does not have (or that is not offered):
// ERROR_INVALID_DATA. A device record of another set: ERROR_INVALID_PARAMETER.
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property,
                                       PDWORD propertyRegDataType, PBYTE propertyBuffer,
                                       DWORD propertyBufferSize, PDWORD requiredSize);

// Installation parameters of a device of the set. Of the extra flags only DI_FLAGSEX_INSTALLEDDRIVER
// changes anything here: a driver list then holds only the driver installed on the device.
inline constexpr DWORD DI_FLAGSEX_ALLOWEXCLUDEDDRVS = 0x00000800;
inline constexpr DWORD DI_FLAGSEX_INSYSTEMSETUP = 0x00010000;
inline constexpr DWORD DI_FLAGSEX_FILTERSIMILARDRIVERS = 0x02000000;
inline constexpr DWORD DI_FLAGSEX_INSTALLEDDRIVER = 0x04000000;

inline constexpr std::size_t MAX_PATH = 260;

struct SP_DEVINSTALL_PARAMS_W {
    DWORD cbSize; // the caller's: sizeof(SP_DEVINSTALL_PARAMS_W)
    DWORD Flags;
    DWORD FlagsEx;
    HWND hwndParent;
    PVOID InstallMsgHandler; // not used here
    PVOID InstallMsgHandlerContext;
    PVOID FileQueue;
    ULONG_PTR ClassInstallReserved;
    DWORD Reserved;
    WCHAR DriverPath[MAX_PATH];
};
using PSP_DEVINSTALL_PARAMS_W = SP_DEVINSTALL_PARAMS_W*;
static_assert(sizeof(SP_DEVINSTALL_PARAMS_W) == 584);
static_assert(offsetof(SP_DEVINSTALL_PARAMS_W, FlagsEx) == 8);

// FALSE with ERROR_INVALID_USER_BUFFER when cbSize is not the record's size; ERROR_INVALID_PARAMETER
// without a device record (the set's own parameters are not offered) or with one of another set.
BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA device, PSP_DEVINSTALL_PARAMS_W params);
BOOL SetupDiSetDeviceInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA device, PSP_DEVINSTALL_PARAMS_W params);

// ---- the driver database -----------------------------------------------------------------------------
inline constexpr DWORD SPDIT_CLASSDRIVER = 1;
inline constexpr DWORD SPDIT_COMPATDRIVER = 2;

inline constexpr std::size_t LINE_LEN = 256;

// One driver of a device's list (the V1 form ends before DriverDate).
struct SP_DRVINFO_DATA_V2_W {
    DWORD cbSize; // the caller's: sizeof(SP_DRVINFO_DATA_V2_W), or the V1 size
    DWORD DriverType;
    ULONG_PTR Reserved;
    WCHAR Description[LINE_LEN];
    WCHAR MfgName[LINE_LEN];
    WCHAR ProviderName[LINE_LEN];
    FILETIME DriverDate;
    std::uint64_t DriverVersion; // major, minor, build, revision: 16 bits each from the top
};
using SP_DRVINFO_DATA_W = SP_DRVINFO_DATA_V2_W;
using PSP_DRVINFO_DATA_V2_W = SP_DRVINFO_DATA_V2_W*;
using PSP_DRVINFO_DATA_W = SP_DRVINFO_DATA_W*;
inline constexpr DWORD SP_DRVINFO_DATA_V1_W_SIZE = offsetof(SP_DRVINFO_DATA_V2_W, DriverDate);
static_assert(sizeof(SP_DRVINFO_DATA_V2_W) == 1568);
static_assert(offsetof(SP_DRVINFO_DATA_V2_W, Description) == 16);
static_assert(offsetof(SP_DRVINFO_DATA_V2_W, DriverVersion) == 1560);

// Builds the device's list of compatible drivers (SPDIT_COMPATDRIVER): the drivers the machine's services
// offer for one of its hardware or compatible ids, in the order of the services; with
// DI_FLAGSEX_INSTALLEDDRIVER only the driver installed on it (none when its service has no package).
// An existing list is built again. FALSE with ERROR_INVALID_PARAMETER for another type, no device record
// or one of another set.
BOOL SetupDiBuildDriverInfoList(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD driverType);
// The memberIndex-th driver of the device's list; ERROR_NO_MORE_ITEMS past the last one (or without a
// list), ERROR_INVALID_USER_BUFFER for a cbSize of neither form.
BOOL SetupDiEnumDriverInfoW(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD driverType, DWORD memberIndex,
                            PSP_DRVINFO_DATA_W driverInfo);

struct SP_DRVINFO_DETAIL_DATA_W {
    DWORD cbSize; // the caller's: sizeof(SP_DRVINFO_DETAIL_DATA_W)
    FILETIME InfDate;
    DWORD CompatIDsOffset; // units into HardwareID where the compatible ids begin (0: none)
    DWORD CompatIDsLength; // their units, with the final null
    ULONG_PTR Reserved;
    WCHAR SectionName[LINE_LEN]; // the service
    WCHAR InfFileName[MAX_PATH]; // "<service>.inf"
    WCHAR DrvDescription[LINE_LEN];
    WCHAR HardwareID[1]; // the matched id, null, then the driver's other ids as a multi-string
};
using PSP_DRVINFO_DETAIL_DATA_W = SP_DRVINFO_DETAIL_DATA_W*;
static_assert(sizeof(SP_DRVINFO_DETAIL_DATA_W) == 1584);
static_assert(offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID) == 1576);

// The details of a driver of the device's list (the one driverInfo names by its Reserved field). The
// block's size is detailSize (at least the fixed part); *requiredSize (when given) receives the size
// that holds every id. A block too small for the ids: FALSE with ERROR_INSUFFICIENT_BUFFER, the fixed
// part filled.
BOOL SetupDiGetDriverInfoDetailW(HDEVINFO set, PSP_DEVINFO_DATA device, PSP_DRVINFO_DATA_W driverInfo,
                                 PSP_DRVINFO_DETAIL_DATA_W detail, DWORD detailSize, PDWORD requiredSize);

// Releases the device's driver list.
BOOL SetupDiDestroyDriverInfoList(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD driverType);

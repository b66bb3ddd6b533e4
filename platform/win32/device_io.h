// Files on devices: CreateFile opens a device by the path of one of its enabled device interfaces (the
// "\\?\..." path SetupDiGetDeviceInterfaceDetail answers; letters compare without regard to case),
// which sends IRP_MJ_CREATE to the top of the device's stack in the calling process. DeviceIoControl
// sends IRP_MJ_DEVICE_CONTROL through such a handle, synchronously, in the calling thread. There are no
// files of a file system here.
#pragma once

#include "platform/win32/win_types.h"

inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// Overlapped I/O is not offered; the record exists for the signatures.
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

// A handle in the calling process's table, or INVALID_HANDLE_VALUE with the last error:
//   ERROR_FILE_NOT_FOUND      no enabled interface has this path
//   ERROR_INVALID_PARAMETER   no path, or a disposition other than OPEN_EXISTING
//   the create's status, as an error, when the driver refuses the open
// Desired access, share mode, attributes and the template are accepted and not checked.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// METHOD_BUFFERED: the driver sees a system buffer of max(inSize, outSize) bytes holding a copy of the
// input; the input and output may be the same block. TRUE when the request completed with a success
// status: then min(Information, outSize) bytes were copied back and *bytesReturned holds that count.
// Otherwise FALSE with the last error from the status (ERROR_INVALID_HANDLE for a handle that is not a
// device file of the calling process; ERROR_NOACCESS for a buffer the process cannot access); after an
// error status nothing is copied back and *bytesReturned is 0. A synchronous call needs bytesReturned
// (ERROR_INVALID_PARAMETER without it, and for any overlapped record).
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer,
                     DWORD outSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);

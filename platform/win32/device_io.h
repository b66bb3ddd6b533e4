// Files on devices: CreateFile opens a device by the path of one of its enabled device interfaces (the
// "\\?\..." path SetupDiGetDeviceInterfaceDetail answers; letters compare without regard to case),
// which sends IRP_MJ_CREATE to the top of the device's stack in the calling process; whatever follows
// the interface's own name ("\Wave" of an interface registered with a reference string, and anything
// after it) is the file name the driver sees. NtCreateFile opens a name relative to an open file (how a
// Kernel Streaming pin is created on its filter). ReadFile, WriteFile and DeviceIoControl send their
// requests through such a handle, in the calling thread: synchronously, or overlapped when the handle
// was opened with FILE_FLAG_OVERLAPPED and an OVERLAPPED record is given. Buffers handed to these calls
// must be the process's own memory (a stack variable of one of its threads, or pages from VirtualAlloc
// or HeapAlloc); anything else fails with ERROR_NOACCESS before a request is sent. There are no files
// of a file system here.
#pragma once

#include "platform/kernel/io.h"            // IO_STATUS_BLOCK
#include "platform/kernel/system_thread.h" // OBJECT_ATTRIBUTES
#include "platform/win32/win_types.h"

inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

// An overlapped request's record in the caller's memory. Internal receives the request's status
// (STATUS_PENDING while it runs) and InternalHigh its byte count; Offset/OffsetHigh give a read's or
// write's byte offset; hEvent (may be null) is reset when the request starts and signalled when it ends.
// The record and the buffer must stay valid until the request has ended.
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        } Position;
        PVOID Pointer;
    };
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;
static_assert(sizeof(OVERLAPPED) == 32);

// A handle in the calling process's table, or INVALID_HANDLE_VALUE with the last error:
//   ERROR_FILE_NOT_FOUND      no enabled interface has this path (or a path it begins with)
//   ERROR_INVALID_PARAMETER   no path, or a disposition other than OPEN_EXISTING
//   the create's status, as an error, when the driver refuses the open
// FILE_FLAG_OVERLAPPED in flagsAndAttributes allows overlapped requests through the handle. The desired
// access and the share mode (its read and write bits) travel to the driver with the create, in its
// security context's DesiredAccess and its ShareAccess: the driver decides what they allow. Other
// attributes and the template are accepted and not checked.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// What these calls answer. TRUE when the request completed with a success status: *bytes (the byte
// count argument) holds what it moved. FALSE with the last error from the status otherwise:
// ERROR_INVALID_HANDLE for a handle that is not a device file of the calling process, ERROR_NOACCESS for
// a buffer the process cannot access, ERROR_OPERATION_ABORTED for a cancelled request, and, for an
// overlapped request the driver pended, ERROR_IO_PENDING (it ends on its own: see OVERLAPPED). A
// synchronous call needs the byte count argument (ERROR_INVALID_PARAMETER without it); an overlapped
// record on a handle not opened for overlapped requests makes the call synchronous (the record still
// receives the result).
//
// DeviceIoControl: the control code's transfer method decides what the driver sees. METHOD_BUFFERED: a
// system buffer of max(inSize, outSize) bytes holding a copy of the input (input and output may be the
// same block); min(Information, outSize) bytes come back unless the status is an error, after which
// nothing comes back and the count is 0. METHOD_IN_DIRECT / METHOD_OUT_DIRECT: the input in a system
// buffer, the output buffer behind an MDL (read by the driver, or written back). METHOD_NEITHER: the
// caller's addresses as they are.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer,
                     DWORD outSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);
// IRP_MJ_READ / IRP_MJ_WRITE of the bytes given, as the device takes them (buffered, direct or neither
// I/O); the count is the request's Information.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped);
// Cancels the requests the calling thread has running through the handle; they end (with
// ERROR_OPERATION_ABORTED unless they completed first) before it returns.
BOOL CancelIo(HANDLE file);
// The result of an overlapped request: FALSE with ERROR_IO_INCOMPLETE while it runs and wait is FALSE;
// with wait TRUE it first waits for the record's event (a record without an event cannot be waited for:
// ERROR_INVALID_PARAMETER). Then as the calls above answer.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait);

// Opens a file relative to an open device file (attributes->RootDirectory, a handle of the calling
// process) or by the path of a device interface (no root; ObjectName as CreateFileW takes it). The
// driver sees IRP_MJ_CREATE with FILE_OBJECT::FileName = ObjectName (its bytes as given; they may hold
// binary data after the text) and RelatedFileObject = the root's file object. createDisposition must be
// FILE_OPEN; access, attributes, share access and options are accepted and not checked; no extended
// attributes. The structures and the name are read as the process's memory (STATUS_ACCESS_VIOLATION
// otherwise). Answers the create's status; *ioStatus (may be null) receives it.
inline constexpr ULONG FILE_OPEN = 1;
NTSTATUS NtCreateFile(PHANDLE file, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes,
                      PIO_STATUS_BLOCK ioStatus, PLARGE_INTEGER allocationSize, ULONG fileAttributes,
                      ULONG shareAccess, ULONG createDisposition, ULONG createOptions, PVOID eaBuffer,
                      ULONG eaLength);

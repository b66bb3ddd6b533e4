// Platform-internal: device I/O as a process asks it of the kernel (device_io.cpp), for the user-mode
// layer (CreateFile, ReadFile, WriteFile, DeviceIoControl, CancelIo) and the test-control API
// (sim::process). Every call runs in the calling thread at PASSIVE_LEVEL, attached to the process, with
// RequestorMode UserMode. A synchronous request waits for its completion (a driver may complete it on
// another thread); an overlapped one returns STATUS_PENDING when the driver pends it and finishes on its
// own when the driver completes it: the results go to the caller's buffer, the status and byte count to
// the caller's status block (the first two fields of its OVERLAPPED), then its event is signalled.
// User buffers are checked against the process's user memory before anything is sent
// (STATUS_ACCESS_VIOLATION, nothing sent). Requests of a process that has exited are refused with
// STATUS_PROCESS_IS_TERMINATING; an exit cancels those in flight and waits for them. Not for system code.
#pragma once

#include "platform/kernel/io_types.h"
#include "platform/kernel/nt_types.h"

#include <cstdint>
#include <string_view>

namespace platform::process {

// What an open names: a device (the top of its stack receives the requests), or a file already open in
// the process (the new file is on that file's device, with RelatedFileObject set to it), with an
// optional name for FILE_OBJECT::FileName (the bytes as given; the name is copied).
struct OpenTarget {
    PDEVICE_OBJECT device = nullptr;
    HANDLE relatedFile = nullptr;
    std::u16string_view name;
    bool overlapped = false; // requests through the handle may be overlapped
    // What the opener asks for, as the create carries it to the driver (its security context's
    // DesiredAccess and its ShareAccess); the driver decides what they allow.
    ACCESS_MASK desiredAccess = 0x80000000 | 0x40000000; // GENERIC_READ | GENERIC_WRITE
    USHORT shareAccess = 0x1 | 0x2;                      // share read and write
};
// A file object bound to process and IRP_MJ_CREATE in process's context. On success *file receives a
// handle in process's table; a failed create answers its status and leaves no handle (and sends no
// cleanup or close). STATUS_INVALID_HANDLE for a related handle that is not a device file of process.
NTSTATUS OpenFile(PEPROCESS process, const OpenTarget& target, HANDLE* file);
inline NTSTATUS OpenDevice(PEPROCESS process, PDEVICE_OBJECT device, HANDLE* file) {
    OpenTarget target;
    target.device = device;
    return OpenFile(process, target, file);
}

// An overlapped request: statusBlock is the caller's OVERLAPPED (its first two pointer-sized fields
// receive the status and the byte count: STATUS_PENDING at once, the result at completion) and event an
// event handle of the process (reset when the request starts, signalled when it finishes; may be null).
// offset is the request's byte offset (read and write).
struct Overlap {
    void* statusBlock = nullptr;
    HANDLE event = nullptr;
    std::uint64_t offset = 0;
};

// IRP_MJ_DEVICE_CONTROL through a file handle of process; input and output are addresses in process
// (they may be the same block). The control code's transfer method decides what the driver sees:
//   METHOD_BUFFERED    a system buffer of max(inLength, outLength) bytes holding a copy of the input;
//                      when the status is not an error, min(Information, outLength) bytes go back
//   METHOD_IN_DIRECT   the input in a system buffer; the output buffer (a second input) in MdlAddress
//   METHOD_OUT_DIRECT  the input in a system buffer; the output buffer in MdlAddress, written back
//                      whatever the status
//   METHOD_NEITHER     the caller's addresses: Type3InputBuffer and UserBuffer (the driver checks them)
// *bytesReturned (may be null) receives what the request reports (BUFFERED: the bytes copied back; 0
// after an error status). With overlap null the call is synchronous; otherwise see Overlap.
NTSTATUS DeviceIoControl(PEPROCESS process, HANDLE file, std::uint32_t ioControlCode, const void* input,
                         std::uint32_t inLength, void* output, std::uint32_t outLength,
                         std::uint32_t* bytesReturned, const Overlap* overlap = nullptr);

// IRP_MJ_READ / IRP_MJ_WRITE of length bytes through a file handle of process. The device's flags decide
// what the driver sees: DO_BUFFERED_IO a system buffer (a read copies min(Information, length) bytes
// back when the status is not an error), DO_DIRECT_IO an MDL of the buffer (a read writes it back
// whatever the status), neither the caller's address in UserBuffer. *bytes (may be null) receives
// Information (0 after an error status).
NTSTATUS ReadFile(PEPROCESS process, HANDLE file, void* buffer, std::uint32_t length, std::uint32_t* bytes,
                  const Overlap* overlap = nullptr);
NTSTATUS WriteFile(PEPROCESS process, HANDLE file, const void* buffer, std::uint32_t length,
                   std::uint32_t* bytes, const Overlap* overlap = nullptr);

// Cancels the requests the calling thread has in flight through the handle and waits until they have
// finished (their results, statuses and events are written before it returns).
NTSTATUS CancelIo(PEPROCESS process, HANDLE file);
// True when the handle is a device file of process opened for overlapped requests.
bool IsOverlappedFile(PEPROCESS process, HANDLE file);

} // namespace platform::process

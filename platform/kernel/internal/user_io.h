// Platform-internal: device I/O as a process asks it of the kernel (device_io.cpp), for the user-mode
// layer (CreateFile, DeviceIoControl) and the test-control API (sim::process). Every call runs in the
// calling thread at PASSIVE_LEVEL, attached to the process, with RequestorMode UserMode, and waits for
// the request's completion (a driver may complete it on another thread). Not for system code.
#pragma once

#include "platform/kernel/io_types.h"
#include "platform/kernel/nt_types.h"

#include <cstdint>

namespace platform::process {

// Opens device (the top of its stack receives the requests): a file object bound to process and
// IRP_MJ_CREATE in process's context. On success *file receives a handle in process's table; a failed
// create answers its status and leaves no handle (and sends no cleanup or close).
NTSTATUS OpenDevice(PEPROCESS process, PDEVICE_OBJECT device, HANDLE* file);

// IRP_MJ_DEVICE_CONTROL through a file handle of process. input and output are addresses in process
// (they may be the same block). METHOD_BUFFERED: the driver sees a system buffer of max(inLength,
// outLength) bytes holding a copy of the input; when the request completes with a status that is not
// an error, min(Information, outLength) bytes go back to output and *bytesReturned receives that count;
// on an error status nothing goes back and *bytesReturned is 0. Other transfer methods answer
// STATUS_NOT_IMPLEMENTED. An input or output range the process cannot access answers
// STATUS_ACCESS_VIOLATION (nothing is sent).
NTSTATUS DeviceIoControl(PEPROCESS process, HANDLE file, std::uint32_t ioControlCode, const void* input,
                         std::uint32_t inLength, void* output, std::uint32_t outLength,
                         std::uint32_t* bytesReturned);

} // namespace platform::process

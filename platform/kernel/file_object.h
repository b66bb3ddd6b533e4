// File objects: what a handle to a device names. The I/O manager creates one when a process opens a
// device, passes it in the FileObject field of every request sent through the handle (create, control,
// cleanup, close), and keeps it bound to the opening process. Drivers may keep per-open state in
// FsContext and FsContext2.
#pragma once

#include "platform/kernel/io_types.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/ob_handles.h"

struct FILE_OBJECT {
    SHORT Type; // 5
    USHORT Size;
    PDEVICE_OBJECT DeviceObject; // the device opened (the top of its stack)
    PVOID FsContext;             // free for the driver
    PVOID FsContext2;            // free for the driver
    ULONG Flags;
    PEPROCESS Process; // the process that opened it; read-only for drivers
};

// The object type of file objects (ObReferenceObjectByHandle).
extern POBJECT_TYPE* IoFileObjectType;

// File objects: what a handle to a device names. The I/O manager creates one when a process opens a
// device, passes it in the FileObject field of every request sent through the handle (create, read,
// write, control, cleanup, close), and keeps it bound to the opening process. Drivers may keep per-open
// state in FsContext and FsContext2. An open may carry a name (what follows the device's interface path,
// or the name given relative to another open file, which may hold binary data after its text) and the
// file it was opened relative to; both stay valid for the file object's life.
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
    UNICODE_STRING FileName;        // the name opened (Length 0 when none)
    FILE_OBJECT* RelatedFileObject; // the file the name is relative to, or null
    PEPROCESS Process;              // the process that opened it; read-only for drivers
};

// The object type of file objects (ObReferenceObjectByHandle).
extern POBJECT_TYPE* IoFileObjectType;

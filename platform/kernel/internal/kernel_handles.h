// Platform-internal: the machine's kernel handle table, for every area that hands out kernel handles
// (system threads now; registry keys, events and others as they join). An entry holds a typed object;
// a reference taken on an entry keeps the object until it is released, even when the handle is closed
// meanwhile; the type's close routine runs once the handle is closed and the last reference is gone.
// Handle values are never reused within the OS process. Thread-safe; any IRQL up to DISPATCH_LEVEL.
// Not for system code.
#pragma once

#include "platform/kernel/ke.h"

#include <cstddef>
#include <string>

namespace platform::khandle {

struct ObjectType {
    const char* name;                             // "Thread", "Key", ...
    void (*close)(void* object);                  // may be null; must also work after the area shut down
    DISPATCHER_HEADER* (*waitable)(void* object); // null when the object cannot be waited on
};

// A reference on a handle's entry, from Reference; give it back with Release.
struct Ref {
    const ObjectType* type = nullptr;
    void* object = nullptr;
    void* entry = nullptr;
};

NTSTATUS Insert(const ObjectType* type, void* object, HANDLE* handle);
// STATUS_INVALID_HANDLE for a handle that is not open, STATUS_OBJECT_TYPE_MISMATCH when expected is not
// null and the entry has another type.
NTSTATUS Reference(HANDLE handle, const ObjectType* expected, Ref* ref);
void Release(Ref& ref);
// STATUS_INVALID_HANDLE for a handle that is not open.
NTSTATUS Close(HANDLE handle);
bool IsKernelHandle(HANDLE handle);

// Accounting (sim::kernel_handles).
std::size_t OpenCount();
std::string Report();
// Machine shutdown: remembers what was left open (for Report) and closes it.
void CloseAllAtShutdown();
// Machine boot: forgets the previous machine's report.
void Boot();

} // namespace platform::khandle

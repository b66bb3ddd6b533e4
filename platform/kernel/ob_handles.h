// The handle side of the object manager. Each process has a handle table; an entry names an object (an
// event, a file, ...) and the access the handle grants. Kernel code turns a handle of the current
// process into a referenced object with ObReferenceObjectByHandle and releases it with
// ObDereferenceObject (platform/kernel/ob.h); the reference keeps the object alive after its handle is
// closed. Handle values are never reused within a machine, so a stale handle fails cleanly.
//
// Event objects: the body starts with a KEVENT, so the object referenced from an event handle can be
// passed to KeSetEvent, KeResetEvent and KeWaitForSingleObject as it is.
#pragma once

#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/ob.h"

// An object type; its contents belong to the platform.
struct OBJECT_TYPE;
using POBJECT_TYPE = OBJECT_TYPE*;

// The type of event objects, used as *ExEventObjectType.
extern POBJECT_TYPE* ExEventObjectType;

// ---- access rights -------------------------------------------------------------------------------
inline constexpr ACCESS_MASK DELETE = 0x00010000;
inline constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
inline constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
inline constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
inline constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;

inline constexpr ACCESS_MASK EVENT_QUERY_STATE = 0x0001;
inline constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
inline constexpr ACCESS_MASK EVENT_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3; // 0x1F0003

struct OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
};
using POBJECT_HANDLE_INFORMATION = OBJECT_HANDLE_INFORMATION*;

// <= APC_LEVEL. Looks handle up in the current process's handle table and answers its object with a
// reference the caller releases with ObDereferenceObject.
//   STATUS_INVALID_HANDLE        the handle is not open in the current process (null, garbage, closed,
//                                or another process's)
//   STATUS_OBJECT_TYPE_MISMATCH  objectType is not null and the object is of another type
//   STATUS_ACCESS_DENIED         accessMode is UserMode and the handle lacks a right of desiredAccess
// *object is null on failure; handleInformation (optional) receives the access the handle grants.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                   KPROCESSOR_MODE accessMode, PVOID* object,
                                   POBJECT_HANDLE_INFORMATION handleInformation);

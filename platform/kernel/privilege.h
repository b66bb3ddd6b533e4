// Privileges of a process and the service control requests that need them. A user process holds no
// privilege unless the simulation grants it (platform/sim/process.h); kernel-mode callers hold all.
#pragma once

#include "platform/kernel/nt_types.h"

struct LUID {
    ULONG LowPart;
    LONG HighPart;
};
using PLUID = LUID*;

inline constexpr LUID RtlConvertLongToLuid(LONG value) {
    return LUID{static_cast<ULONG>(value), value < 0 ? -1 : 0};
}

inline constexpr LONG SE_LOAD_DRIVER_PRIVILEGE = 10;

// <= APC_LEVEL. TRUE when accessMode is KernelMode, or when the current process holds the privilege.
BOOLEAN SeSinglePrivilegeCheck(LUID privilegeValue, KPROCESSOR_MODE accessMode);

// PASSIVE_LEVEL. Asks the system to unload the driver of a service key
// ("\Registry\Machine\System\CurrentControlSet\Services\<name>"). The request is recorded for the
// driver loader (platform/sim/process.h lists them); STATUS_SUCCESS when a loaded driver has that service
// key (compared without regard to case), else STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS ZwUnloadDriver(PUNICODE_STRING driverServiceName);

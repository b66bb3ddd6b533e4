// System threads of the kernel platform. A system thread runs its routine at PASSIVE_LEVEL in the
// system process; its handle is a kernel handle that ZwClose releases and that can be waited on.
#pragma once

#include "platform/kernel/nt_types.h"

inline constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x1FFFFF;
inline constexpr ULONG OBJ_KERNEL_HANDLE = 0x200;
inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x40;

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES a, PUNICODE_STRING name, ULONG attributes,
                                       HANDLE root, PVOID security) {
    a->Length = sizeof(OBJECT_ATTRIBUTES);
    a->RootDirectory = root;
    a->ObjectName = name;
    a->Attributes = attributes;
    a->SecurityDescriptor = security;
    a->SecurityQualityOfService = nullptr;
}

struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;

using PKSTART_ROUTINE = void (*)(PVOID startContext);

// PASSIVE_LEVEL. processHandle must be null (the system process).
NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                              HANDLE processHandle, PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext);
// Ends the calling system thread; does not return. PASSIVE_LEVEL.
[[noreturn]] void PsTerminateSystemThread(NTSTATUS exitStatus);
// Waits on a kernel handle (a thread ends signalled). Timeout as KeWaitForSingleObject. PASSIVE_LEVEL.
NTSTATUS ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable, PLARGE_INTEGER timeout);
// Closes a kernel handle. PASSIVE_LEVEL.
NTSTATUS ZwClose(HANDLE handle);

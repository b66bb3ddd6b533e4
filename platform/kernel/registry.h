// The machine's registry as kernel code sees it: keys opened by path (relative to an open key or from
// "\Registry\Machine\..."), values of a few types, and the keys of a device that Plug and Play keeps for
// it. Key handles are kernel handles, released with ZwClose. Names of keys and values compare without
// regard to ASCII case. The registry lives in a file of the machine (platform/sim/registry.h), so what one
// run of the rig stores the next one reads.
//
// Every routine here runs at PASSIVE_LEVEL; a call at a higher level is reported by the verifier.
#pragma once

#include "platform/kernel/io_types.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/system_thread.h"

// ---- access rights -------------------------------------------------------------------------------
inline constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
inline constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
inline constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr ACCESS_MASK KEY_NOTIFY = 0x0010;
inline constexpr ACCESS_MASK KEY_CREATE_LINK = 0x0020;
inline constexpr ACCESS_MASK KEY_READ = 0x20019;
inline constexpr ACCESS_MASK KEY_WRITE = 0x20006;
inline constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;

// ---- value types ---------------------------------------------------------------------------------
inline constexpr ULONG REG_NONE = 0;
inline constexpr ULONG REG_SZ = 1;
inline constexpr ULONG REG_EXPAND_SZ = 2;
inline constexpr ULONG REG_BINARY = 3;
inline constexpr ULONG REG_DWORD = 4;
inline constexpr ULONG REG_MULTI_SZ = 7;
inline constexpr ULONG REG_QWORD = 11;

// ---- key creation --------------------------------------------------------------------------------
inline constexpr ULONG REG_OPTION_NON_VOLATILE = 0;
inline constexpr ULONG REG_CREATED_NEW_KEY = 1;
inline constexpr ULONG REG_OPENED_EXISTING_KEY = 2;

inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = NtStatus(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = NtStatus(0xC000003A);
inline constexpr NTSTATUS STATUS_KEY_DELETED = NtStatus(0xC000017C);

// ---- value information ---------------------------------------------------------------------------
enum KEY_VALUE_INFORMATION_CLASS : LONG {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
};

struct KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength; // bytes
    WCHAR Name[1];    // NameLength bytes, not terminated
};
using PKEY_VALUE_BASIC_INFORMATION = KEY_VALUE_BASIC_INFORMATION*;

struct KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset; // from the start of the record, a multiple of 8
    ULONG DataLength;
    ULONG NameLength; // bytes
    WCHAR Name[1];    // NameLength bytes, not terminated; the data follows at DataOffset
};
using PKEY_VALUE_FULL_INFORMATION = KEY_VALUE_FULL_INFORMATION*;
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20);

struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1]; // DataLength bytes
};
using PKEY_VALUE_PARTIAL_INFORMATION = KEY_VALUE_PARTIAL_INFORMATION*;
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);

// ---- keys and values -----------------------------------------------------------------------------
// Opens the key attributes names, creating it when missing; the keys on its path must exist
// (STATUS_OBJECT_NAME_NOT_FOUND otherwise). Creating a key right below attributes->RootDirectory needs
// KEY_CREATE_SUB_KEY on that handle. disposition (optional) receives REG_CREATED_NEW_KEY or
// REG_OPENED_EXISTING_KEY.
NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes,
                     ULONG titleIndex, PUNICODE_STRING className, ULONG createOptions, PULONG disposition);
// Opens an existing key; STATUS_OBJECT_NAME_NOT_FOUND when it is missing.
NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes);
// Needs KEY_SET_VALUE. A null or empty name is the key's default value.
NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type, PVOID data,
                       ULONG dataSize);
// Needs KEY_QUERY_VALUE. *resultLength receives the bytes the whole answer needs. A buffer shorter than the
// record's fixed part answers STATUS_BUFFER_TOO_SMALL (nothing written); one that holds the fixed part
// but not the rest answers STATUS_BUFFER_OVERFLOW with the fixed part written. A missing value answers
// STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                         PVOID keyValueInformation, ULONG length, PULONG resultLength);
// Needs KEY_SET_VALUE. STATUS_OBJECT_NAME_NOT_FOUND when the value is missing.
NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName);

// ---- the keys of a device ------------------------------------------------------------------------
inline constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;            // the device's own parameters key
inline constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;            // the software (driver) key of the device
inline constexpr ULONG PLUGPLAY_REGKEY_CURRENT_HWPROFILE = 4; // ... of the current hardware profile

// Opens (creating it when needed) a key of a physical device object's device node. The key stays the same
// across stops and starts of the device and across restarts of the rig. STATUS_INVALID_DEVICE_REQUEST for
// a device without a device node; STATUS_INVALID_PARAMETER for a type that names neither key.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT device, ULONG devInstKeyType, ACCESS_MASK desiredAccess,
                                 PHANDLE devInstRegKey);

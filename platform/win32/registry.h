// Reading the machine's registry from a program: the 8-bit forms of opening keys, enumerating their
// subkeys and querying their values, under the predefined keys HKEY_LOCAL_MACHINE ("\Registry\Machine")
// and HKEY_CLASSES_ROOT (its "Software\Classes"). A key handle is a handle of the calling process (it
// is closed with RegCloseKey, or when the process exits). Names of keys and values compare without
// regard to ASCII case; text values reach the program as 8-bit text (UTF-8). The calls answer an error
// code of their own and leave the last error alone.
#pragma once

#include "platform/kernel/registry.h" // KEY_ access rights and REG_ value types
#include "platform/win32/win_types.h"

struct HKEY_TAG;
using HKEY = HKEY_TAG*;
using PHKEY = HKEY*;
using LSTATUS = LONG;
using REGSAM = ACCESS_MASK;

inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<std::intptr_t>(LONG(0x80000000)));
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::intptr_t>(LONG(0x80000002)));

// Opens subKey (a path of names separated by '\', relative to key; null or "" opens key itself again)
// with the access asked for. ERROR_FILE_NOT_FOUND when it does not exist, ERROR_INVALID_HANDLE for a key
// that is not open in the calling process, ERROR_KEY_DELETED for a key deleted meanwhile,
// ERROR_INVALID_PARAMETER without a result pointer.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
// The name of subkey number index (in the order of their names, ignoring ASCII case). *nameChars is the
// buffer's size in characters on entry and the name's length without the terminator on return.
// ERROR_NO_MORE_ITEMS past the last subkey, ERROR_MORE_DATA when the name and its terminator do not fit
// (nothing written), ERROR_ACCESS_DENIED without KEY_ENUMERATE_SUB_KEYS. Keys have no class here: a
// class buffer receives "" and the time of the last write is 0.
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD reserved, LPSTR className,
                      LPDWORD classChars, PFILETIME lastWriteTime);
// The value's type (when type is given) and its data: *dataSize is the buffer's size in bytes on entry
// and the data's size on return. Text values (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) are converted to
// 8-bit text and always terminated, the terminator counted. Without a buffer only the size is answered;
// a buffer too small answers ERROR_MORE_DATA with the size needed (nothing written). A null or empty
// name is the key's default value. ERROR_FILE_NOT_FOUND when the value does not exist,
// ERROR_ACCESS_DENIED without KEY_QUERY_VALUE.
LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize);
// ERROR_INVALID_HANDLE for a key that is not open in the calling process; the predefined keys need no
// closing (ERROR_SUCCESS).
LSTATUS RegCloseKey(HKEY key);

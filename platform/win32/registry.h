// The registry from a program: the 8-bit forms of opening keys, enumerating their subkeys and querying
// their values; the UTF-16 forms of opening, creating, querying and setting. The predefined keys are
// HKEY_LOCAL_MACHINE ("\Registry\Machine"), HKEY_CLASSES_ROOT (its "Software\Classes") and
// HKEY_CURRENT_USER ("\Registry\User\Current", the machine's one user; it is kept with the machine's
// keys, so it survives reboots when the registry has a file). A key handle is a handle of the calling process
// (it is closed with RegCloseKey, or when the process exits). Names of keys and values compare without regard
// to ASCII case; text values reach the program as 8-bit text (UTF-8). The calls answer an error code of their
// own and leave the last error alone.
#pragma once

#include "platform/kernel/registry.h" // KEY_ access rights and REG_ value types
#include "platform/win32/win_types.h"

struct HKEY_TAG;
using HKEY = HKEY_TAG*;
using PHKEY = HKEY*;
using LSTATUS = LONG;
using REGSAM = ACCESS_MASK;

inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<std::intptr_t>(LONG(0x80000000)));
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<std::intptr_t>(LONG(0x80000001)));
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

// ---- UTF-16 forms ----------------------------------------------------------------------------------
// Path, access and answers as RegOpenKeyExA.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
// RegOpenKeyExW with every right.
LSTATUS RegOpenKeyW(HKEY key, LPCWSTR subKey, PHKEY result);
// Opens subKey below key, creating every missing key on the path (KEY_CREATE_SUB_KEY needed on key when
// one is created); *disposition (optional) receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
// className, options and security are not used. A null or empty subKey opens key itself again.
// Answers as RegOpenKeyExA, and the failure the user's writes are set to fail with
// (sim::registry::failProgramWrites) when a key would be created.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options,
                        REGSAM access, LPVOID security, PHKEY result, LPDWORD disposition);
// RegCreateKeyExW with every right.
LSTATUS RegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result);
// Stores size bytes of data as the value (created when missing; a null or empty name is the key's
// default value), replacing its type and data. ERROR_ACCESS_DENIED without KEY_SET_VALUE,
// ERROR_INVALID_PARAMETER for data null with size above 0, ERROR_KEY_DELETED, or the failure programs'
// writes are set to fail with (nothing stored then).
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
// The value's type (when type is given) and its data exactly as stored (text stays UTF-16, with or
// without its terminator as it was set): *dataSize is the buffer's size in bytes on entry and the data's
// size on return. Without a buffer only the size is answered; a buffer too small answers
// ERROR_MORE_DATA with the size needed (nothing written); a larger one keeps its bytes past the data.
// ERROR_FILE_NOT_FOUND when the value does not exist, ERROR_ACCESS_DENIED without KEY_QUERY_VALUE.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize);

// The registry calls of programs: key handles are objects with the common head in the calling
// process's handle table, each holding the key it opened; the tree is the kernel's (registry_store.h),
// read and changed under its lock. Programs' value writes are counted, and can be made to fail, for the
// sim API (internal/program_registry.h).
#include "platform/win32/registry.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/object_header.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/internal/registry_store.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/kernel/ob.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/process.h"
#include "platform/win32/internal/program_registry.h"

#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>

namespace {

using platform::reg::KeyPtr;

// Serves registry calls by turning a handle into a key and a set of rights, checking the rights,
// then working on the tree under the registry lock. The 8-bit and 16-bit calls share the same
// helpers for opening and reading, and differ in how names and data are converted. A key can be
// deleted while handles to it are open, so each operation tests for that after taking the lock.
// Program writes also pass through a shared write state, which counts value writes and can refuse
// changes.
constexpr ULONG kKeyTag = PoolTag("RegK");

struct UserKey {
    KeyPtr key;
    ACCESS_MASK access;
};

// Ends the UserKey that NewHandle built in place, releasing its KeyPtr. It does not free the
// body's memory.
void DestroyKey(void* body) {
    static_cast<UserKey*>(body)->~UserKey();
}

const platform::ob::ObjectType kUserKeyType{"Key", &DestroyKey};

// What the sim API set for programs' writes; guarded by the registry's lock.
struct WriteState {
    LSTATUS failWith = ERROR_SUCCESS;
    std::map<std::pair<std::u16string, std::u16string>, std::size_t> writes; // by folded path and name
};
// Callers hold the registry lock for as long as they use the reference.
WriteState& Writes() {
    static WriteState* state = new WriteState; // lives for the process, as the tree does
    return *state;
}

// Runs at both boot and shutdown, so counts and a set failure do not carry over from one machine
// run to the next.
void ResetWrites() {
    std::lock_guard lock(platform::reg::Lock());
    Writes() = WriteState{};
}

struct RegisterHook {
    RegisterHook() { platform::RegisterMachineHook({"program registry", 520, &ResetWrites, &ResetWrites}); }
} g_hook;

// Null means an ordinary handle, which callers then look up in the process's handle table.
const char16_t* PredefinedPath(HKEY key) {
    if (key == HKEY_CURRENT_USER)
        return u"\\Registry\\User\\Current";
    if (key == HKEY_LOCAL_MACHINE)
        return u"\\Registry\\Machine";
    if (key == HKEY_CLASSES_ROOT)
        return u"\\Registry\\Machine\\Software\\Classes";
    return nullptr;
}

// The key a handle stands for and the rights it grants (all of them for the predefined keys).
LSTATUS KeyOf(HKEY handle, KeyPtr* key, ACCESS_MASK* access) {
    if (const char16_t* path = PredefinedPath(handle)) {
        std::lock_guard lock(platform::reg::Lock());
        *key = platform::reg::Find(platform::reg::Root(), platform::reg::Split(path));
        *access = KEY_ALL_ACCESS;
        return *key ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    }
    void* object = nullptr;
    ACCESS_MASK granted = 0;
    // Asking for kUserKeyType is what permits the casts to UserKey below.
    if (!NT_SUCCESS(platform::process::ReferenceHandle(
            PsGetCurrentProcess(), reinterpret_cast<HANDLE>(handle), &kUserKeyType, &object, &granted)))
        return ERROR_INVALID_HANDLE;
    *key = static_cast<UserKey*>(object)->key;
    *access = static_cast<UserKey*>(object)->access;
    // The key and rights are copied out before this, since the object may go away once the
    // reference is dropped.
    ObDereferenceObject(object);
    return ERROR_SUCCESS;
}

std::u16string Wide(LPCSTR text) {
    return text != nullptr ? platform::utf16::FromUtf8(text) : std::u16string();
}

// Data as the 8-bit calls answer it: text types converted and terminated, the rest as stored.
std::string Answer(ULONG type, const std::vector<UCHAR>& data) {
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ)
        return std::string(data.begin(), data.end());
    // Whole units only: 5 stored bytes give 2 units and the last byte is dropped.
    std::u16string units(data.size() / 2, u'\0');
    std::memcpy(units.data(), data.data(), units.size() * 2);
    const std::size_t terminators = type == REG_MULTI_SZ ? 2 : 1;
    // Adds just the zeros that are missing: a REG_MULTI_SZ ending in one zero gets one more, and
    // empty data gets two. The size test comes first because the subtraction after it would wrap
    // on shorter text.
    while (units.size() < terminators ||
           units.compare(units.size() - terminators, terminators, std::u16string(terminators, u'\0')) != 0)
        units.push_back(u'\0');
    return platform::utf16::ToUtf8(units.data(), units.size());
}

// A handle of the calling process on key.
LSTATUS NewHandle(const KeyPtr& key, ACCESS_MASK access, PHKEY result) {
    void* body = platform::ob::CreateObject(&kUserKeyType, sizeof(UserKey), kKeyTag);
    if (body == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    // The rights stored here are the ones KeyOf reports and later calls check, not those the
    // handle table returns.
    new (body) UserKey{key, access & KEY_ALL_ACCESS};
    HANDLE handle = nullptr;
    if (!NT_SUCCESS(platform::process::InsertHandle(PsGetCurrentProcess(), body, access, &handle))) {
        // No handle will release the object, so its reference is dropped here. The UserKey is
        // already built, as DestroyKey requires.
        ObDereferenceObject(body);
        return ERROR_NO_SYSTEM_RESOURCES;
    }
    *result = reinterpret_cast<HKEY>(handle);
    return ERROR_SUCCESS;
}

// Opens subKey below key (creating the missing keys on the path when create is set) as a new handle.
LSTATUS OpenBelow(HKEY key, const std::u16string& subKey, REGSAM access, bool create, DWORD* disposition,
                  PHKEY result) {
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    KeyPtr base;
    ACCESS_MASK granted = 0;
    // Done before the lock below is taken, because KeyOf takes the same lock for predefined keys.
    if (LSTATUS status = KeyOf(key, &base, &granted); status != ERROR_SUCCESS)
        return status;
    KeyPtr opened;
    bool created = false;
    {
        std::lock_guard lock(platform::reg::Lock());
        if (base->deleted)
            return ERROR_KEY_DELETED;
        const std::vector<std::u16string> parts = platform::reg::Split(subKey);
        // Looking first means an existing key opens even through a handle without
        // KEY_CREATE_SUB_KEY, or while writes are set to fail.
        opened = platform::reg::Find(base, parts);
        if (!opened && create) {
            // The right to create comes from the handle of the base key; the access asked for
            // applies to the new handle.
            if ((granted & KEY_CREATE_SUB_KEY) == 0)
                return ERROR_ACCESS_DENIED;
            // A set failure stops key creation too, though creations are not counted in writes.
            if (Writes().failWith != ERROR_SUCCESS)
                return Writes().failWith;
            opened = platform::reg::CreatePath(base, parts);
            created = true;
            platform::reg::Changed();
        }
    }
    if (!opened)
        return ERROR_FILE_NOT_FOUND;
    if (disposition != nullptr)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return NewHandle(opened, access, result);
}

// The value's type and data as stored.
LSTATUS ReadValue(HKEY key, const std::u16string& name, ULONG* type, std::vector<UCHAR>* data) {
    KeyPtr k;
    ACCESS_MASK access = 0;
    if (LSTATUS status = KeyOf(key, &k, &access); status != ERROR_SUCCESS)
        return status;
    if ((access & KEY_QUERY_VALUE) == 0)
        return ERROR_ACCESS_DENIED;
    // Type and data are copied out under the lock, so callers convert and answer without holding
    // it.
    std::lock_guard lock(platform::reg::Lock());
    if (k->deleted)
        return ERROR_KEY_DELETED;
    const platform::reg::Value* value = platform::reg::FindValue(*k, name);
    if (value == nullptr)
        return ERROR_FILE_NOT_FOUND;
    *type = value->type;
    *data = value->data;
    return ERROR_SUCCESS;
}

// Answers a query from the data it found: the size always, the bytes when they fit.
LSTATUS AnswerQuery(const void* bytes, std::size_t size, ULONG valueType, LPDWORD type, LPBYTE data,
                    LPDWORD dataSize) {
    if (type != nullptr)
        *type = valueType;
    LSTATUS status = ERROR_SUCCESS;
    if (data != nullptr) {
        // The caller's capacity is read here before the real size overwrites it below. With 6
        // bytes found and room for 4, nothing is copied, *dataSize becomes 6 and the answer is
        // ERROR_MORE_DATA. Callers have already refused data without dataSize.
        if (*dataSize < size)
            status = ERROR_MORE_DATA;
        else if (size > 0)
            std::memcpy(data, bytes, size);
    }
    if (dataSize != nullptr)
        *dataSize = static_cast<DWORD>(size);
    return status;
}

} // namespace

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM access, PHKEY result) {
    return OpenBelow(key, Wide(subKey), access, false, nullptr, result);
}

LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD, LPSTR className,
                      LPDWORD classChars, PFILETIME lastWriteTime) {
    if (name == nullptr || nameChars == nullptr)
        return ERROR_INVALID_PARAMETER;
    KeyPtr k;
    ACCESS_MASK access = 0;
    if (LSTATUS status = KeyOf(key, &k, &access); status != ERROR_SUCCESS)
        return status;
    if ((access & KEY_ENUMERATE_SUB_KEYS) == 0)
        return ERROR_ACCESS_DENIED;
    std::string found;
    {
        std::lock_guard lock(platform::reg::Lock());
        if (k->deleted)
            return ERROR_KEY_DELETED;
        if (index >= k->subkeys.size())
            return ERROR_NO_MORE_ITEMS;
        // The index is a position in the map's current order, so adding or removing subkeys
        // between calls can shift which key it names.
        auto it = k->subkeys.begin();
        std::advance(it, index);
        found = platform::utf16::ToUtf8(it->second->name.data(), it->second->name.size());
    }
    // The terminator needs room but is not reported: "Audio" needs 6 chars and answers 5. When the
    // name does not fit, *nameChars is left unchanged.
    if (found.size() + 1 > *nameChars)
        return ERROR_MORE_DATA;
    std::memcpy(name, found.c_str(), found.size() + 1);
    *nameChars = static_cast<DWORD>(found.size());
    // Keys answer an empty class and, below, a zero write time.
    if (classChars != nullptr) {
        if (className != nullptr && *classChars > 0)
            className[0] = '\0';
        *classChars = 0;
    }
    if (lastWriteTime != nullptr)
        *lastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    if (data != nullptr && dataSize == nullptr)
        return ERROR_INVALID_PARAMETER;
    ULONG valueType = 0;
    std::vector<UCHAR> stored;
    if (LSTATUS status = ReadValue(key, Wide(valueName), &valueType, &stored); status != ERROR_SUCCESS)
        return status;
    // Sizes are those of the converted text: "ab" stored with its zero is 6 bytes and answers 3.
    const std::string answer = Answer(valueType, stored);
    return AnswerQuery(answer.data(), answer.size(), valueType, type, data, dataSize);
}

LSTATUS RegCloseKey(HKEY key) {
    if (PredefinedPath(key) != nullptr)
        return ERROR_SUCCESS;
    // Referencing first checks the type, so a handle to another kind of object is refused rather
    // than closed.
    void* object = nullptr;
    ACCESS_MASK granted = 0;
    if (!NT_SUCCESS(platform::process::ReferenceHandle(PsGetCurrentProcess(), reinterpret_cast<HANDLE>(key),
                                                       &kUserKeyType, &object, &granted)))
        return ERROR_INVALID_HANDLE;
    ObDereferenceObject(object);
    return NT_SUCCESS(platform::process::CloseHandle(PsGetCurrentProcess(), reinterpret_cast<HANDLE>(key)))
               ? ERROR_SUCCESS
               : ERROR_INVALID_HANDLE;
}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result) {
    return OpenBelow(key, subKey != nullptr ? subKey : u"", access, false, nullptr, result);
}

LSTATUS RegOpenKeyW(HKEY key, LPCWSTR subKey, PHKEY result) {
    return RegOpenKeyExW(key, subKey, 0, KEY_ALL_ACCESS, result);
}

// The class, options and security arguments are ignored.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM access, LPVOID, PHKEY result,
                        LPDWORD disposition) {
    return OpenBelow(key, subKey != nullptr ? subKey : u"", access, true, disposition, result);
}

LSTATUS RegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result) {
    return RegCreateKeyExW(key, subKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, result, nullptr);
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD size) {
    if (data == nullptr && size > 0)
        return ERROR_INVALID_PARAMETER;
    KeyPtr k;
    ACCESS_MASK access = 0;
    if (LSTATUS status = KeyOf(key, &k, &access); status != ERROR_SUCCESS)
        return status;
    if ((access & KEY_SET_VALUE) == 0)
        return ERROR_ACCESS_DENIED;
    const std::u16string name = valueName != nullptr ? valueName : u"";
    std::lock_guard lock(platform::reg::Lock());
    if (k->deleted)
        return ERROR_KEY_DELETED;
    WriteState& w = Writes();
    // Counted before the failure test, so refused writes count as well. Folding makes names that
    // differ in case share one count.
    ++w.writes[{platform::reg::Fold(platform::reg::PathOf(*k)), platform::reg::Fold(name)}];
    if (w.failWith != ERROR_SUCCESS)
        return w.failWith;
    platform::reg::SetValue(*k, name, type, data, size);
    platform::reg::Changed();
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    if (data != nullptr && dataSize == nullptr)
        return ERROR_INVALID_PARAMETER;
    ULONG valueType = 0;
    std::vector<UCHAR> stored;
    if (LSTATUS status = ReadValue(key, valueName != nullptr ? valueName : u"", &valueType, &stored);
        status != ERROR_SUCCESS)
        return status;
    // Bytes go out as stored, with no terminator added, unlike in the 8-bit call.
    return AnswerQuery(stored.data(), stored.size(), valueType, type, data, dataSize);
}

namespace platform::win32::registry {

// ERROR_SUCCESS lets writes through again.
void FailProgramWrites(LSTATUS error) {
    std::lock_guard lock(platform::reg::Lock());
    Writes().failWith = error;
}

std::size_t ProgramWrites(const std::u16string& keyPath, const std::u16string& name) {
    std::lock_guard lock(platform::reg::Lock());
    const auto& writes = Writes().writes;
    // Uses find so that asking about a value never written adds no entry.
    auto it = writes.find({platform::reg::Fold(keyPath), platform::reg::Fold(name)});
    return it != writes.end() ? it->second : 0;
}

} // namespace platform::win32::registry

// The registry's 8-bit read calls for programs: key handles are objects with the common head in the
// calling process's handle table, each holding the key it opened; the tree is the kernel's
// (registry_store.h), read under its lock.
#include "platform/win32/registry.h"
#include "platform/kernel/internal/object_header.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/internal/registry_store.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/kernel/ob.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/process.h"

#include <cstring>
#include <new>
#include <string>

namespace {

using platform::reg::KeyPtr;

constexpr ULONG kKeyTag = PoolTag("RegK");

struct UserKey {
    KeyPtr key;
    ACCESS_MASK access;
};

void DestroyKey(void* body) {
    static_cast<UserKey*>(body)->~UserKey();
}

const platform::ob::ObjectType kUserKeyType{"Key", &DestroyKey};

const char16_t* PredefinedPath(HKEY key) {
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
    if (!NT_SUCCESS(platform::process::ReferenceHandle(
            PsGetCurrentProcess(), reinterpret_cast<HANDLE>(handle), &kUserKeyType, &object, &granted)))
        return ERROR_INVALID_HANDLE;
    *key = static_cast<UserKey*>(object)->key;
    *access = static_cast<UserKey*>(object)->access;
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
    std::u16string units(data.size() / 2, u'\0');
    std::memcpy(units.data(), data.data(), units.size() * 2);
    const std::size_t terminators = type == REG_MULTI_SZ ? 2 : 1;
    while (units.size() < terminators ||
           units.compare(units.size() - terminators, terminators, std::u16string(terminators, u'\0')) != 0)
        units.push_back(u'\0');
    return platform::utf16::ToUtf8(units.data(), units.size());
}

} // namespace

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM access, PHKEY result) {
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    KeyPtr base;
    ACCESS_MASK granted = 0;
    if (LSTATUS status = KeyOf(key, &base, &granted); status != ERROR_SUCCESS)
        return status;
    KeyPtr opened;
    {
        std::lock_guard lock(platform::reg::Lock());
        if (base->deleted)
            return ERROR_KEY_DELETED;
        opened = platform::reg::Find(base, platform::reg::Split(Wide(subKey)));
    }
    if (!opened)
        return ERROR_FILE_NOT_FOUND;
    void* body = platform::ob::CreateObject(&kUserKeyType, sizeof(UserKey), kKeyTag);
    if (body == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    new (body) UserKey{opened, access & KEY_ALL_ACCESS};
    HANDLE handle = nullptr;
    if (!NT_SUCCESS(platform::process::InsertHandle(PsGetCurrentProcess(), body, access, &handle))) {
        ObDereferenceObject(body);
        return ERROR_NO_SYSTEM_RESOURCES;
    }
    *result = reinterpret_cast<HKEY>(handle);
    return ERROR_SUCCESS;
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
        auto it = k->subkeys.begin();
        std::advance(it, index);
        found = platform::utf16::ToUtf8(it->second->name.data(), it->second->name.size());
    }
    if (found.size() + 1 > *nameChars)
        return ERROR_MORE_DATA;
    std::memcpy(name, found.c_str(), found.size() + 1);
    *nameChars = static_cast<DWORD>(found.size());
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
    KeyPtr k;
    ACCESS_MASK access = 0;
    if (LSTATUS status = KeyOf(key, &k, &access); status != ERROR_SUCCESS)
        return status;
    if ((access & KEY_QUERY_VALUE) == 0)
        return ERROR_ACCESS_DENIED;
    ULONG valueType = 0;
    std::string answer;
    {
        std::lock_guard lock(platform::reg::Lock());
        if (k->deleted)
            return ERROR_KEY_DELETED;
        const platform::reg::Value* value = platform::reg::FindValue(*k, Wide(valueName));
        if (value == nullptr)
            return ERROR_FILE_NOT_FOUND;
        valueType = value->type;
        answer = Answer(value->type, value->data);
    }
    if (type != nullptr)
        *type = valueType;
    LSTATUS status = ERROR_SUCCESS;
    if (data != nullptr) {
        if (*dataSize < answer.size())
            status = ERROR_MORE_DATA;
        else
            std::memcpy(data, answer.data(), answer.size());
    }
    if (dataSize != nullptr)
        *dataSize = static_cast<DWORD>(answer.size());
    return status;
}

LSTATUS RegCloseKey(HKEY key) {
    if (PredefinedPath(key) != nullptr)
        return ERROR_SUCCESS;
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

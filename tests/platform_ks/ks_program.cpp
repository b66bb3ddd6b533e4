/*
 * Creates a pin through NtCreateFile with a name made of the pin name, a backslash and the
 * caller's raw bytes, opened relative to the filter handle. Name, records and result handle share
 * one block of the process's memory, which is freed before returning.
 */
#include "tests/platform_ks/ks_program.h"

#include "platform/portcls/ks_requests.h"
#include "platform/sim/process.h"
#include "platform/win32/device_io.h"

#include <cstring>

namespace kstest {

NTSTATUS CreatePinFromBytes(PEPROCESS process, HANDLE filter, const void* binary, ULONG bytes, HANDLE* pin) {
    const ULONG prefix = sizeof(KSSTRING_Pin); // the name, then the backslash in place of its null
    // A UNICODE_STRING's length is in bytes but covers whole characters, so an odd total such as
    // 85 becomes 86.
    const ULONG total = (prefix + bytes + 1) & ~1u;
    // Rounding up to 16 keeps the records behind the name aligned: a total of 86 puts them at
    // offset 96.
    const ULONG records = (total + 15) & ~15u;
    auto* name = static_cast<std::uint8_t*>(
        sim::process::allocate(process, records + sizeof(UNICODE_STRING) + sizeof(OBJECT_ATTRIBUTES) + 16));
    if (name == nullptr)
        return STATUS_NO_MEMORY;
    std::memcpy(name, KSSTRING_Pin, prefix - sizeof(WCHAR));
    const WCHAR separator = u'\\';
    std::memcpy(name + prefix - sizeof(WCHAR), &separator, sizeof separator);
    std::memcpy(name + prefix, binary, bytes);
    auto* objectName = reinterpret_cast<UNICODE_STRING*>(name + records);
    *objectName = {static_cast<USHORT>(total), static_cast<USHORT>(total), reinterpret_cast<PWCHAR>(name)};
    auto* attributes = reinterpret_cast<OBJECT_ATTRIBUTES*>(objectName + 1);
    InitializeObjectAttributes(attributes, objectName, 0, filter, nullptr);
    auto* handle = reinterpret_cast<HANDLE*>(attributes + 1);
    const NTSTATUS status =
        NtCreateFile(handle, GENERIC_READ, attributes, nullptr, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0);
    *pin = NT_SUCCESS(status) ? *handle : nullptr;
    // The handle lives in this block too, so it has been copied to pin first.
    sim::process::free(process, name);
    return status;
}

} // namespace kstest

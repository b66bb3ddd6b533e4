// KsCreatePin (platform/win32/ks_user.h): the pin's create name, in the process's own memory, opened
// relative to the filter's handle.
#include "platform/win32/ks_user.h"
#include "platform/win32/device_io.h"
#include "platform/win32/heap.h"
#include "platform/win32/internal/ks_pin_create.h"
#include "platform/win32/internal/status_errors.h"

#include <cstring>

namespace platform::win32 {

// Opens the pin through NtCreateFile with filter as the root directory, so the name holds only
// what comes after it: KSSTRING_Pin, a backslash, then the raw bytes of binary. The early returns
// leave *pin unwritten, so the caller clears it first.
NTSTATUS CreatePinByName(HANDLE filter, const void* binary, std::size_t bytes, ACCESS_MASK desiredAccess,
                         HANDLE* pin) {
    constexpr std::size_t prefixBytes = sizeof(KSSTRING_Pin); // the name, then a backslash for its null
    // The name is counted in whole 16-bit units, so an odd total is rounded up: 5 bytes of binary
    // after the even prefix take 6.
    const std::size_t nameBytes = (prefixBytes + bytes + 1) & ~std::size_t{1};
    // 0xFFFE is the largest even value a USHORT length can hold; the casts below would cut a
    // longer one.
    if (nameBytes > 0xFFFE)
        return STATUS_INVALID_PARAMETER;
    // Zeroed, so that a padding byte has a fixed value.
    auto* name = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, nameBytes));
    if (name == nullptr)
        return STATUS_NO_MEMORY;
    std::memcpy(name, KSSTRING_Pin, prefixBytes - sizeof(WCHAR));
    const WCHAR separator = u'\\';
    std::memcpy(name + prefixBytes - sizeof(WCHAR), &separator, sizeof separator);
    std::memcpy(name + prefixBytes, binary, bytes);
    UNICODE_STRING objectName;
    objectName.Length = static_cast<USHORT>(nameBytes);
    objectName.MaximumLength = static_cast<USHORT>(nameBytes);
    objectName.Buffer = reinterpret_cast<PWCHAR>(name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &objectName, 0, filter, nullptr);
    IO_STATUS_BLOCK ioStatus{};
    HANDLE created = nullptr;
    const NTSTATUS status = NtCreateFile(&created, desiredAccess, &attributes, &ioStatus, nullptr, 0, 0,
                                         FILE_OPEN, 0, nullptr, 0);
    HeapFree(GetProcessHeap(), 0, name);
    *pin = NT_SUCCESS(status) ? created : nullptr;
    return status;
}

} // namespace platform::win32

DWORD KsCreatePin(HANDLE filter, const KSPIN_CONNECT* connect, ACCESS_MASK desiredAccess, HANDLE* pin) {
    if (filter == nullptr || connect == nullptr || pin == nullptr)
        return ERROR_INVALID_PARAMETER;
    *pin = nullptr;
    KSDATAFORMAT head;
    // Copied out because the bytes after connect need not be aligned for a KSDATAFORMAT.
    std::memcpy(&head, connect + 1, sizeof head);
    if (head.FormatSize < sizeof(KSDATAFORMAT))
        return ERROR_INVALID_PARAMETER;
    const NTSTATUS status = platform::win32::CreatePinByName(
        filter, connect, sizeof(KSPIN_CONNECT) + head.FormatSize, desiredAccess, pin);
    // Success is tested first: ErrorFromStatus would turn a success status missing from its table
    // into an error.
    return NT_SUCCESS(status) ? ERROR_SUCCESS : platform::win32::ErrorFromStatus(status);
}

// CreateFileA/W and DeviceIoControl over the kernel's device interfaces and the process layer's device
// I/O bridge.
#include "platform/win32/device_io.h"
#include "platform/kernel/internal/device_interfaces.h"
#include "platform/kernel/internal/user_io.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/kernel/ob.h"
#include "platform/kernel/process.h"
#include "platform/win32/internal/status_errors.h"
#include "platform/win32/last_error.h"

#include <string>

namespace {

HANDLE OpenInterface(const std::u16string& path, DWORD creationDisposition) {
    HANDLE result = INVALID_HANDLE_VALUE;
    if (creationDisposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else if (PDEVICE_OBJECT device = platform::devif::ReferenceDevice(path); device == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
    } else {
        HANDLE file = nullptr;
        const NTSTATUS status = platform::process::OpenDevice(PsGetCurrentProcess(), device, &file);
        ObDereferenceObject(device);
        if (NT_SUCCESS(status))
            result = file;
        else
            platform::win32::FailWithStatus(status);
    }
    return result;
}

} // namespace

HANDLE CreateFileA(LPCSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD creationDisposition, DWORD,
                   HANDLE) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return OpenInterface(platform::utf16::FromUtf8(fileName), creationDisposition);
}

HANDLE CreateFileW(LPCWSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD creationDisposition, DWORD,
                   HANDLE) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return OpenInterface(std::u16string(fileName), creationDisposition);
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer,
                     DWORD outSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    if (bytesReturned == nullptr || overlapped != nullptr)
        return platform::win32::FailWithError(ERROR_INVALID_PARAMETER);
    *bytesReturned = 0;
    std::uint32_t moved = 0;
    const NTSTATUS status = platform::process::DeviceIoControl(PsGetCurrentProcess(), device, ioControlCode,
                                                               inBuffer, inSize, outBuffer, outSize, &moved);
    *bytesReturned = moved;
    if (!NT_SUCCESS(status))
        return platform::win32::FailWithStatus(status);
    return TRUE;
}

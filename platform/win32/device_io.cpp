// CreateFileA/W, NtCreateFile, ReadFile, WriteFile, DeviceIoControl, CancelIo and GetOverlappedResult
// over the kernel's device interfaces and the process layer's device I/O bridge.
#include "platform/win32/device_io.h"
#include "platform/kernel/internal/device_interfaces.h"
#include "platform/kernel/internal/user_io.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/kernel/ob.h"
#include "platform/kernel/process.h"
#include "platform/kernel/user_memory.h"
#include "platform/win32/handles.h"
#include "platform/win32/internal/status_errors.h"
#include "platform/win32/last_error.h"
#include "platform/win32/sync.h"

#include <atomic>
#include <string>

namespace {

using platform::process::Overlap;

// Each failing branch sets the last error and leaves result at INVALID_HANDLE_VALUE, so the single
// return serves every outcome. A successful open leaves the last error untouched. The disposition
// is tested first, so a refused one never takes a device reference.
HANDLE OpenInterface(const std::u16string& path, DWORD access, DWORD share, DWORD creationDisposition,
                     DWORD flags) {
    HANDLE result = INVALID_HANDLE_VALUE;
    std::u16string fileName;
    if (creationDisposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else if (PDEVICE_OBJECT device = platform::devif::ReferenceDevice(path, &fileName); device == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
    } else {
        platform::process::OpenTarget target;
        target.device = device;
        target.name = fileName;
        target.overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
        target.desiredAccess = access;
        // Only the read and write bits pass: a share mode of 7 reaches the driver as 3.
        target.shareAccess = static_cast<USHORT>(share & (FILE_SHARE_READ | FILE_SHARE_WRITE));
        HANDLE file = nullptr;
        const NTSTATUS status = platform::process::OpenFile(PsGetCurrentProcess(), target, &file);
        // The reference from the lookup is held across the open and dropped here whether or not
        // the open succeeded.
        ObDereferenceObject(device);
        if (NT_SUCCESS(status))
            result = file;
        else
            platform::win32::FailWithStatus(status);
    }
    return result;
}

// The overlap of a request through file: null for a synchronous one.
const Overlap* OverlapOf(HANDLE file, LPOVERLAPPED overlapped, Overlap* overlap) {
    // A record alone does not make a request overlapped; the handle must have been opened for it
    // too. The pointer returned is the caller's own storage, so it must not outlive that frame.
    if (overlapped == nullptr || !platform::process::IsOverlappedFile(PsGetCurrentProcess(), file))
        return nullptr;
    overlap->statusBlock = overlapped;
    overlap->event = overlapped->hEvent;
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. OffsetHigh 1 with Offset 0x10 gives 0x100000010.
    overlap->offset =
        (static_cast<std::uint64_t>(overlapped->Position.OffsetHigh) << 32) | overlapped->Position.Offset;
    return overlap;
}

// What a request's status means to the caller, with its byte count; a synchronous request on a record
// fills the record too.
BOOL Answer(NTSTATUS status, std::uint32_t moved, LPDWORD bytes, LPOVERLAPPED overlapped,
            const Overlap* overlap) {
    // The count is stored on failure as well, so the caller's variable never keeps an old value.
    if (bytes != nullptr)
        *bytes = moved;
    // For an overlapped request the record was already passed down as its status block, so it is
    // left alone here; writing it could overwrite the result of a request that has ended
    // meanwhile.
    if (overlapped != nullptr && overlap == nullptr) {
        // Going through ULONG keeps the upper half of the 64-bit field zero instead of filling it
        // with the sign of an error status.
        overlapped->Internal = static_cast<ULONG>(status);
        overlapped->InternalHigh = moved;
    }
    // STATUS_PENDING counts as a success for NT_SUCCESS, so it needs its own test to come back as
    // FALSE.
    if (!NT_SUCCESS(status) || status == STATUS_PENDING)
        return platform::win32::FailWithStatus(status);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // namespace

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD flags, HANDLE) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // The narrow path is taken as UTF-8, not as text in a code page.
    return OpenInterface(platform::utf16::FromUtf8(fileName), desiredAccess, shareMode, creationDisposition,
                         flags);
}

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD flags, HANDLE) {
    // This must come before the string is built, since constructing one from a null pointer is
    // undefined.
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return OpenInterface(std::u16string(fileName), desiredAccess, shareMode, creationDisposition, flags);
}

// One status runs through all the steps: the first failure makes the later ones skip, yet control
// still reaches the end, where the status block is filled in.
NTSTATUS NtCreateFile(PHANDLE file, ACCESS_MASK, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK ioStatus,
                      PLARGE_INTEGER, ULONG, ULONG, ULONG createDisposition, ULONG, PVOID eaBuffer,
                      ULONG eaLength) {
    NTSTATUS status = STATUS_SUCCESS;
    // The checks and the open use these local copies, so a change the caller makes to its
    // structures afterwards has no effect. Without an ObjectName, name stays zeroed and text stays
    // empty.
    OBJECT_ATTRIBUTES a{};
    UNICODE_STRING name{};
    std::u16string text;
    if (file == nullptr || attributes == nullptr || createDisposition != FILE_OPEN || eaBuffer != nullptr ||
        eaLength != 0)
        status = STATUS_INVALID_PARAMETER;
    else if (!NT_SUCCESS(CopyFromUser(&a, attributes, sizeof a)) ||
             (a.ObjectName != nullptr && !NT_SUCCESS(CopyFromUser(&name, a.ObjectName, sizeof name))))
        status = STATUS_ACCESS_VIOLATION;
    if (NT_SUCCESS(status) && name.Length != 0) {
        // Length counts bytes, so 10 bytes become 5 units. The length alone sets the end, which
        // lets zeros and binary data inside the name through.
        text.resize(name.Length / sizeof(WCHAR));
        if (!NT_SUCCESS(CopyFromUser(text.data(), name.Buffer, text.size() * sizeof(WCHAR))))
            status = STATUS_ACCESS_VIOLATION;
    }
    HANDLE opened = nullptr;
    if (NT_SUCCESS(status)) {
        platform::process::OpenTarget target;
        // With a root, the whole text is the name and device stays null. Without one, the text is
        // looked up as an interface path and only the remainder becomes the name.
        target.relatedFile = a.RootDirectory;
        PDEVICE_OBJECT device = nullptr;
        std::u16string fileName;
        if (target.relatedFile == nullptr) {
            device = platform::devif::ReferenceDevice(text, &fileName);
            target.device = device;
            target.name = fileName;
        } else {
            target.name = text;
        }
        // A file opened under a root takes over the root's overlapped mode; one opened by path is
        // synchronous.
        target.overlapped = target.relatedFile != nullptr &&
                            platform::process::IsOverlappedFile(PsGetCurrentProcess(), target.relatedFile);
        // A null device is an error only without a root, as a relative open never looks one up.
        status = target.relatedFile == nullptr && device == nullptr
                     ? STATUS_OBJECT_NAME_NOT_FOUND
                     : platform::process::OpenFile(PsGetCurrentProcess(), target, &opened);
        if (device != nullptr)
            ObDereferenceObject(device);
    }
    // If the handle cannot be delivered, the caller could never close it, so it is closed here and
    // the open reported as failed.
    if (NT_SUCCESS(status) && !NT_SUCCESS(CopyToUser(file, &opened, sizeof opened))) {
        CloseHandle(opened);
        status = STATUS_ACCESS_VIOLATION;
    }
    if (ioStatus != nullptr) {
        IO_STATUS_BLOCK answer{};
        answer.Status = status;
        CopyToUser(ioStatus, &answer, sizeof answer);
    }
    return status;
}

// OverlapOf picks the mode, the process layer runs the request, and Answer turns its status into
// the return value and last error. ReadFile and WriteFile follow the same path.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer,
                     DWORD outSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    Overlap storage;
    const Overlap* overlap = OverlapOf(device, overlapped, &storage);
    // Only an overlapped request may omit the count, because its record will carry it.
    if (bytesReturned == nullptr && overlap == nullptr)
        return platform::win32::FailWithError(ERROR_INVALID_PARAMETER);
    std::uint32_t moved = 0;
    const NTSTATUS status = platform::process::DeviceIoControl(
        PsGetCurrentProcess(), device, ioControlCode, inBuffer, inSize, outBuffer, outSize, &moved, overlap);
    return Answer(status, moved, bytesReturned, overlapped, overlap);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
    Overlap storage;
    const Overlap* overlap = OverlapOf(file, overlapped, &storage);
    if (bytesRead == nullptr && overlap == nullptr)
        return platform::win32::FailWithError(ERROR_INVALID_PARAMETER);
    std::uint32_t moved = 0;
    const NTSTATUS status =
        platform::process::ReadFile(PsGetCurrentProcess(), file, buffer, bytesToRead, &moved, overlap);
    return Answer(status, moved, bytesRead, overlapped, overlap);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped) {
    Overlap storage;
    const Overlap* overlap = OverlapOf(file, overlapped, &storage);
    if (bytesWritten == nullptr && overlap == nullptr)
        return platform::win32::FailWithError(ERROR_INVALID_PARAMETER);
    std::uint32_t moved = 0;
    const NTSTATUS status =
        platform::process::WriteFile(PsGetCurrentProcess(), file, buffer, bytesToWrite, &moved, overlap);
    // A short transfer is still a success: if 100 of 512 bytes move, the call returns TRUE and
    // only the count shows it.
    return Answer(status, moved, bytesWritten, overlapped, overlap);
}

// Success leaves the last error as it was, unlike the transfer calls.
BOOL CancelIo(HANDLE file) {
    const NTSTATUS status = platform::process::CancelIo(PsGetCurrentProcess(), file);
    return NT_SUCCESS(status) ? TRUE : platform::win32::FailWithStatus(status);
}

// The handle is ignored; the result comes from the record alone.
BOOL GetOverlappedResult(HANDLE, LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait) {
    if (overlapped == nullptr || bytes == nullptr)
        return platform::win32::FailWithError(ERROR_INVALID_PARAMETER);
    // The request may end on another thread, so the status is loaded atomically. Acquire order
    // keeps the later read of InternalHigh from moving ahead of it.
    auto status = [overlapped] {
        return static_cast<NTSTATUS>(
            std::atomic_ref<ULONG_PTR>(overlapped->Internal).load(std::memory_order_acquire));
    };
    // A request that has already ended skips the wait, so it needs no event, and an auto-reset
    // event stays signalled.
    if (status() == STATUS_PENDING) {
        if (!wait)
            return platform::win32::FailWithError(ERROR_IO_INCOMPLETE);
        if (overlapped->hEvent == nullptr)
            return platform::win32::FailWithError(ERROR_INVALID_PARAMETER);
        if (WaitForSingleObject(overlapped->hEvent, INFINITE) != WAIT_OBJECT_0)
            return FALSE;
    }
    *bytes = static_cast<DWORD>(overlapped->InternalHigh);
    // Read again because the value tested above may date from before the wait. The count has been
    // stored by now, even if this status is an error.
    const NTSTATUS s = status();
    if (!NT_SUCCESS(s))
        return platform::win32::FailWithStatus(s);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// The calling process's pseudo handle and id; its memory read and written through the kernel's
// fault-safe user copies.
#include "platform/win32/current_process.h"
#include "platform/kernel/process.h"
#include "platform/kernel/user_memory.h"
#include "platform/win32/internal/status_errors.h"
#include "platform/win32/last_error.h"

namespace {

// Both memory functions go through Copy, where Direction picks the kernel copy to run, so the
// handle check, the zero-size case and the byte count follow the same rules. In Copy, user is the
// address that may be inaccessible and local is the caller's own buffer.
enum class Direction { Read, Write };

BOOL Copy(Direction direction, HANDLE process, void* user, void* local, SIZE_T size, SIZE_T* moved) {
    // Cleared before the first check so that every failure reports 0; the count is either 0 or the
    // full size.
    if (moved != nullptr)
        *moved = 0;
    if (process != GetCurrentProcess())
        return platform::win32::FailWithError(ERROR_INVALID_HANDLE);
    // Succeeds without looking at either address, but only after the handle was accepted.
    if (size == 0)
        return TRUE;
    const NTSTATUS status =
        direction == Direction::Read ? CopyFromUser(local, user, size) : CopyToUser(user, local, size);
    if (!NT_SUCCESS(status))
        return platform::win32::FailWithError(ERROR_PARTIAL_COPY);
    if (moved != nullptr)
        *moved = size;
    return TRUE;
}

} // namespace

HANDLE GetCurrentProcess() {
    return INVALID_HANDLE_VALUE;
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(PsGetCurrentProcessId()));
}

BOOL ReadProcessMemory(HANDLE process, LPCVOID base, LPVOID buffer, SIZE_T size, SIZE_T* bytesRead) {
    return Copy(Direction::Read, process, const_cast<void*>(base), buffer, size, bytesRead);
}

BOOL WriteProcessMemory(HANDLE process, LPVOID base, LPCVOID buffer, SIZE_T size, SIZE_T* bytesWritten) {
    return Copy(Direction::Write, process, base, const_cast<void*>(buffer), size, bytesWritten);
}

// Checks and copies of user memory that never fault. A range is first checked against the current
// process's user space (not null, not wrapping, not the kernel arena, not another process's view range;
// the system process has none); then its pages are touched through process_vm_readv/process_vm_writev on
// our own process, which answer EFAULT for a page that is not mapped instead of raising a signal.
#include "platform/kernel/user_memory.h"
#include "platform/kernel/internal/kernel_memory.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/process.h"

#include <sys/uio.h>
#include <unistd.h>

namespace {

using platform::process::ProcessState;

bool CheckLevel(const char* call) {
    if (KeGetCurrentIrql() <= APC_LEVEL)
        return true;
    platform::VerifierFail(call, "called at IRQL %u (APC_LEVEL at most)", KeGetCurrentIrql());
    return false;
}

// True when the whole range lies in the current process's user space.
bool IsUserRange(const void* address, SIZE_T length) {
    if (platform::kmem::IsKernelAddress(address, length))
        return false;
    PEPROCESS process = PsGetCurrentProcess();
    if (!process || !process->state || process->state->system)
        return false;
    return !platform::process::InOtherViewRange(process, reinterpret_cast<std::uintptr_t>(address), length);
}

enum class Direction { FromUser, ToUser };

// Moves n bytes between kernel memory and a user range of our own process without faulting: the system
// call answers EFAULT where a page of the user range is not mapped (or not writable).
bool Transfer(Direction direction, char* kernel, char* user, SIZE_T n) {
    while (n > 0) {
        iovec local{kernel, n};
        iovec remote{user, n};
        const pid_t self = getpid();
        const ssize_t moved = direction == Direction::FromUser
                                  ? process_vm_readv(self, &local, 1, &remote, 1, 0)
                                  : process_vm_writev(self, &local, 1, &remote, 1, 0);
        if (moved <= 0)
            return false;
        kernel += moved;
        user += moved;
        n -= static_cast<SIZE_T>(moved);
    }
    return true;
}

bool SafeRead(void* destination, const void* userSource, SIZE_T n) {
    return Transfer(Direction::FromUser, static_cast<char*>(destination),
                    const_cast<char*>(static_cast<const char*>(userSource)), n);
}

bool SafeWrite(void* userDestination, const void* source, SIZE_T n) {
    return Transfer(Direction::ToUser, const_cast<char*>(static_cast<const char*>(source)),
                    static_cast<char*>(userDestination), n);
}

// True when every page of the range can be read: one byte of each page is read.
bool PagesReadable(const void* address, SIZE_T length) {
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t lastPage = (start + length - 1) & ~(PAGE_SIZE - 1);
    char byte;
    for (std::uintptr_t page = start & ~(PAGE_SIZE - 1);; page += PAGE_SIZE) {
        const std::uintptr_t at = page < start ? start : page;
        if (!SafeRead(&byte, reinterpret_cast<const void*>(at), 1))
            return false;
        if (page == lastPage)
            return true;
    }
}

NTSTATUS Probe(const char* call, const volatile void* address, SIZE_T length, ULONG alignment) {
    CheckLevel(call);
    if (length == 0)
        return STATUS_SUCCESS;
    if (alignment != 1 && alignment != 2 && alignment != 4 && alignment != 8 && alignment != 16)
        platform::VerifierFail(call, "alignment %u is not 1, 2, 4, 8 or 16", alignment);
    const void* p = const_cast<const void*>(address);
    if (alignment != 0 && reinterpret_cast<std::uintptr_t>(p) % alignment != 0)
        return STATUS_DATATYPE_MISALIGNMENT;
    if (!IsUserRange(p, length) || !PagesReadable(p, length))
        return STATUS_ACCESS_VIOLATION;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ProbeForRead(const volatile void* address, SIZE_T length, ULONG alignment) {
    return Probe("ProbeForRead", address, length, alignment);
}

NTSTATUS ProbeForWrite(volatile void* address, SIZE_T length, ULONG alignment) {
    return Probe("ProbeForWrite", address, length, alignment);
}

NTSTATUS CopyFromUser(void* destination, const void* userSource, SIZE_T n) {
    CheckLevel("CopyFromUser");
    if (n == 0)
        return STATUS_SUCCESS;
    if (!IsUserRange(userSource, n) || !SafeRead(destination, userSource, n))
        return STATUS_ACCESS_VIOLATION;
    return STATUS_SUCCESS;
}

NTSTATUS CopyToUser(void* userDestination, const void* source, SIZE_T n) {
    CheckLevel("CopyToUser");
    if (n == 0)
        return STATUS_SUCCESS;
    if (!IsUserRange(userDestination, n) || !PagesReadable(userDestination, n) ||
        !SafeWrite(userDestination, source, n))
        return STATUS_ACCESS_VIOLATION;
    return STATUS_SUCCESS;
}

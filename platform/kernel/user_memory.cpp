// Checks and copies of user memory that never fault. A range is first checked against the current
// process's user memory (what the process layer gave it: its user range and the stacks of its bound
// threads; the system process has none) and the use its pages allow; then it is copied through
// process_vm_readv/process_vm_writev on our own process, which answer EFAULT for a page that is not
// mapped instead of raising a signal.
#include "platform/kernel/user_memory.h"
#include "platform/kernel/internal/kernel_memory.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/internal/process_threads.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/process.h"

#include <sys/uio.h>
#include <unistd.h>

namespace {

using platform::process::PageAccess;
using platform::process::ProcessState;

bool CheckLevel(const char* call) {
    if (KeGetCurrentIrql() <= APC_LEVEL)
        return true;
    platform::VerifierFail(call, "called at IRQL %u (APC_LEVEL at most)", KeGetCurrentIrql());
    return false;
}

enum class Use { Read, Write };

// True when the whole range is user memory of the current process that allows `use`: pages of its user
// range (its views, read-write, and the pages it allocated, as it protected them), or the user part of
// the stack of a thread bound to it. Everything else (null, a wrapping range, pool, driver images,
// kernel thread stacks, the host's heap, other processes' memory) is refused.
bool IsUserRange(const void* address, SIZE_T length, Use use) {
    if (platform::kmem::IsKernelAddress(address, length))
        return false;
    PEPROCESS process = PsGetCurrentProcess();
    ProcessState* s = process ? process->state : nullptr;
    if (!s || s->system)
        return false;
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    {
        std::lock_guard lock(s->lock);
        const std::uintptr_t rangeEnd = s->rangeBase + s->rangeBytes;
        if (s->rangeBase != 0 && start >= s->rangeBase && start < rangeEnd && length <= rangeEnd - start) {
            const std::uintptr_t last = (start + length - 1) & ~(PAGE_SIZE - 1);
            for (std::uintptr_t page = start & ~(PAGE_SIZE - 1);; page += PAGE_SIZE) {
                const PageAccess access = platform::process::AccessInRange(s, page);
                if (access == PageAccess::NoAccess || (use == Use::Write && access != PageAccess::ReadWrite))
                    return false;
                if (page == last)
                    return true;
            }
        }
    }
    return platform::process::InBoundStack(s, start, length);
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

NTSTATUS Probe(const char* call, const volatile void* address, SIZE_T length, ULONG alignment, Use use) {
    CheckLevel(call);
    if (length == 0)
        return STATUS_SUCCESS;
    if (alignment != 1 && alignment != 2 && alignment != 4 && alignment != 8 && alignment != 16)
        platform::VerifierFail(call, "alignment %u is not 1, 2, 4, 8 or 16", alignment);
    const void* p = const_cast<const void*>(address);
    if (alignment != 0 && reinterpret_cast<std::uintptr_t>(p) % alignment != 0)
        return STATUS_DATATYPE_MISALIGNMENT;
    if (!IsUserRange(p, length, use))
        return STATUS_ACCESS_VIOLATION;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ProbeForRead(const volatile void* address, SIZE_T length, ULONG alignment) {
    return Probe("ProbeForRead", address, length, alignment, Use::Read);
}

NTSTATUS ProbeForWrite(volatile void* address, SIZE_T length, ULONG alignment) {
    return Probe("ProbeForWrite", address, length, alignment, Use::Write);
}

NTSTATUS CopyFromUser(void* destination, const void* userSource, SIZE_T n) {
    CheckLevel("CopyFromUser");
    if (n == 0)
        return STATUS_SUCCESS;
    if (!IsUserRange(userSource, n, Use::Read) || !SafeRead(destination, userSource, n))
        return STATUS_ACCESS_VIOLATION;
    return STATUS_SUCCESS;
}

bool platform::process::WriteCheckedUserMemory(void* userDestination, const void* source, std::size_t n) {
    return n == 0 || SafeWrite(userDestination, source, n);
}

NTSTATUS CopyToUser(void* userDestination, const void* source, SIZE_T n) {
    CheckLevel("CopyToUser");
    if (n == 0)
        return STATUS_SUCCESS;
    if (!IsUserRange(userDestination, n, Use::Write) || !SafeWrite(userDestination, source, n))
        return STATUS_ACCESS_VIOLATION;
    return STATUS_SUCCESS;
}

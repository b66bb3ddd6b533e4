// The remove lock of the function device (see remove_lock.h). Every change of the count is interlocked;
// the event is signalled by whoever takes the count to 0, which can only happen after the removal has
// dropped the lock's own hold.
#include "usbdriver/remove_lock.h"

namespace {

void Drop(RemoveLock* lock) {
    if (InterlockedDecrement(&lock->count) == 0)
        KeSetEvent(&lock->removed, IO_NO_INCREMENT, FALSE);
}

} // namespace

void InitializeRemoveLock(RemoveLock* lock) {
    lock->count = 1;
    lock->removing = 0;
    KeInitializeEvent(&lock->removed, NotificationEvent, FALSE);
}

NTSTATUS AcquireRemoveLock(RemoveLock* lock) {
    NTSTATUS status = STATUS_SUCCESS;
    InterlockedIncrement(&lock->count);
    if (InterlockedCompareExchange(&lock->removing, 0, 0) != 0) {
        Drop(lock);
        status = STATUS_DELETE_PENDING;
    }
    return status;
}

void ReleaseRemoveLock(RemoveLock* lock) {
    Drop(lock);
}

void ReleaseRemoveLockAndWait(RemoveLock* lock) {
    InterlockedExchange(&lock->removing, 1);
    Drop(lock); // the caller's hold
    Drop(lock); // the lock's own
    KeWaitForSingleObject(&lock->removed, Executive, KernelMode, FALSE, nullptr);
}

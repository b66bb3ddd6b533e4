// The function device's remove lock: a count of the requests that use the device extension and the
// device record, and a removing flag after which no new request gets in. The removal waits until every
// holder has released it before the device goes.
#pragma once

#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"

struct RemoveLock {
    LONG count;     // holders + 1 (the lock's own, dropped by the removal); interlocked
    LONG removing;  // 1 once the removal has begun; interlocked
    KEVENT removed; // notification event, signalled when count reaches 0
};

// count := 1, removing := 0, event not signalled. PASSIVE_LEVEL.
void InitializeRemoveLock(RemoveLock* lock);

// STATUS_SUCCESS and one more holder, or STATUS_DELETE_PENDING once the removal has begun (nothing is
// held then). <= DISPATCH_LEVEL.
NTSTATUS AcquireRemoveLock(RemoveLock* lock);

// Gives one hold back; the last one signals the event. <= DISPATCH_LEVEL.
void ReleaseRemoveLock(RemoveLock* lock);

// For the removal, which holds one acquisition: marks the lock removing, gives back the caller's hold
// and the lock's own, and waits without time-out until every other holder has released. PASSIVE_LEVEL.
void ReleaseRemoveLockAndWait(RemoveLock* lock);

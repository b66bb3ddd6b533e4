// Work items: a driver hands a routine to the machine's system worker thread, which runs it at
// PASSIVE_LEVEL, for work that a completion routine or a DPC (at DISPATCH_LEVEL) may not do itself.
// Routines run one at a time, in the order they were queued. A queued item holds a reference on its
// device object until its routine has returned, so that the device (and its driver's image) stays.
#pragma once

#include "platform/kernel/io_types.h"
#include "platform/kernel/nt_types.h"

enum WORK_QUEUE_TYPE : LONG { CriticalWorkQueue = 0, DelayedWorkQueue = 1 };

using PIO_WORKITEM_ROUTINE = void (*)(PDEVICE_OBJECT device, PVOID context);

// <= DISPATCH_LEVEL. A work item for device, from nonpaged pool; null when the pool is out.
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device);
// <= DISPATCH_LEVEL. Queues the item: routine(device, context) runs at PASSIVE_LEVEL on the system
// worker thread. The item must not be queued already (the verifier reports it, and nothing is queued);
// it may be queued again from its own routine. Both queue types go to the same thread.
void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queueType,
                     PVOID context);
// <= DISPATCH_LEVEL. Frees an item that is not queued (a queued one is reported and not freed).
void IoFreeWorkItem(PIO_WORKITEM item);

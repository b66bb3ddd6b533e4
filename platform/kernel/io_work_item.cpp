// Work items (platform/kernel/work_item.h) on the machine's system worker thread, a work thread of
// its own booted after the processes and shut down after the Plug and Play manager, so that the work
// a removal queues still runs.
//
// An item is queued at most once at a time: `queued` goes 0 -> 1 at IoQueueWorkItem and back to 0 just
// before its routine runs, so that the routine may queue it again or free it. The device reference
// taken at queueing is dropped after the routine returned, from values read before it ran.
#include "platform/kernel/work_item.h"

#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/pnp_work_thread.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/io.h"
#include "platform/kernel/ob.h"
#include "platform/kernel/pool.h"

#include <atomic>

struct IO_WORKITEM {
    PDEVICE_OBJECT device;
    PIO_WORKITEM_ROUTINE routine; // of the pending queueing
    PVOID context;
    LONG queued; // 1 from IoQueueWorkItem until its routine starts; atomic
};

namespace {

constexpr ULONG kWorkItemTag = PoolTag("IoWk");

platform::pnp::WorkThread g_worker("system worker");

void Boot() {
    g_worker.Start();
}

void Shutdown() {
    g_worker.Stop();
}

const bool g_registered = [] {
    platform::RegisterMachineHook({"system worker", 402, &Boot, &Shutdown});
    return true;
}();

std::atomic_ref<LONG> Queued(PIO_WORKITEM item) {
    return std::atomic_ref<LONG>(item->queued);
}

void Run(PIO_WORKITEM item) {
    PDEVICE_OBJECT device = item->device;
    PIO_WORKITEM_ROUTINE routine = item->routine;
    PVOID context = item->context;
    Queued(item).store(0, std::memory_order_release);
    routine(device, context);
    ObDereferenceObject(device);
}

} // namespace

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device) {
    if (device == nullptr) {
        platform::VerifierFail("IoAllocateWorkItem", "called without a device object");
        return nullptr;
    }
    auto* item =
        static_cast<PIO_WORKITEM>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_WORKITEM), kWorkItemTag));
    if (item != nullptr) {
        item->device = device;
        item->routine = nullptr;
        item->context = nullptr;
        item->queued = 0;
    }
    return item;
}

void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE, PVOID context) {
    if (item == nullptr || routine == nullptr) {
        platform::VerifierFail("IoQueueWorkItem", "called without an item or a routine");
        return;
    }
    LONG idle = 0;
    if (!Queued(item).compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) {
        platform::VerifierFail("IoQueueWorkItem", "work item %p is queued already", static_cast<void*>(item));
        return;
    }
    item->routine = routine;
    item->context = context;
    ObReferenceObject(item->device);
    if (!g_worker.Post([item] { Run(item); })) {
        platform::VerifierFail("IoQueueWorkItem", "the machine is shutting down; work item %p dropped",
                               static_cast<void*>(item));
        Queued(item).store(0, std::memory_order_release);
        ObDereferenceObject(item->device);
    }
}

void IoFreeWorkItem(PIO_WORKITEM item) {
    if (item == nullptr)
        return;
    if (Queued(item).load(std::memory_order_acquire) != 0) {
        platform::VerifierFail("IoFreeWorkItem", "work item %p is still queued", static_cast<void*>(item));
        return;
    }
    ExFreePoolWithTag(item, kWorkItemTag);
}

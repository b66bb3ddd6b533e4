// The client events of the device core: kernel event objects that the panel and the ASIO host register
// by handle (requests 3/7, 2/1 and 3/16), set from the engine's completions, a DPC and the teardown.
// An event belongs to the process that registered it: only that process replaces or releases it, and
// its cleanup releases what it still holds. The owners change under the engine's control lock.
//
// The ASIO period event is set by the capture path with inputLock held, so its pointer is exchanged
// under that lock and the old event is released only after the lock is dropped. The other two are
// exchanged atomically; the going-away event is set by the teardown under the engine's control lock,
// which the requests that replace it hold as well.
#include "platform/kernel/ke.h"
#include "platform/kernel/ob.h"
#include "platform/kernel/ob_handles.h"
#include "platform/kernel/process.h"
#include "usbdriver/device_core.h"
#include "usbdriver/shared_fields.h"

namespace {

// Sets the event in `slot` when one is held; true when it did. <= DISPATCH_LEVEL.
bool SignalHeldEvent(PKEVENT const& slot) {
    PKEVENT event = LoadAcquire(slot);
    if (event == nullptr)
        return false;
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    return true;
}

PKEVENT& SlotOf(DeviceCore* core, ClientEventSlot slot) {
    if (slot == CLIENT_EVENT_ASIO_PERIOD)
        return core->asioPeriodEvent;
    return slot == CLIENT_EVENT_GOING_AWAY ? core->goingAwayEvent : core->inputLostEvent;
}

// Puts event into the slot and answers the event held before.
PKEVENT Exchange(DeviceCore* core, ClientEventSlot slot, PKEVENT event) {
    PKEVENT old;
    StreamEngine* engine = core->engine;
    if (slot == CLIENT_EVENT_ASIO_PERIOD && engine != nullptr) {
        KIRQL irql;
        KeAcquireSpinLock(&engine->inputLock, &irql);
        old = ExchangeAcqRel(SlotOf(core, slot), event);
        KeReleaseSpinLock(&engine->inputLock, irql);
    } else {
        old = ExchangeAcqRel(SlotOf(core, slot), event);
    }
    return old;
}

PEPROCESS& OwnerOf(DeviceCore* core, ClientEventSlot slot) {
    return core->eventOwners[slot];
}

// Empties the slot and releases its event and owner.
void ReleaseSlot(DeviceCore* core, ClientEventSlot slot) {
    PKEVENT old = Exchange(core, slot, nullptr);
    if (old != nullptr)
        ObDereferenceObject(old);
    if (PEPROCESS owner = OwnerOf(core, slot)) {
        OwnerOf(core, slot) = nullptr;
        ObDereferenceObject(owner);
    }
}

constexpr ClientEventSlot EVENT_SLOTS[] = {CLIENT_EVENT_INPUT_LOST, CLIENT_EVENT_ASIO_PERIOD,
                                           CLIENT_EVENT_GOING_AWAY};

} // namespace

NTSTATUS SetClientEvent(DeviceCore* core, ClientEventSlot slot, HANDLE handle) {
    PEPROCESS caller = PsGetCurrentProcess();
    if (OwnerOf(core, slot) != nullptr && OwnerOf(core, slot) != caller)
        return STATUS_UNSUCCESSFUL; // another process's event
    NTSTATUS status = STATUS_SUCCESS;
    PKEVENT event = nullptr;
    if (handle != nullptr) {
        PVOID object = nullptr;
        status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object,
                                           nullptr);
        if (NT_SUCCESS(status))
            event = static_cast<PKEVENT>(object);
    }
    // A failed reference clears the slot as well; the event held before is released either way.
    if (event != nullptr)
        ObReferenceObject(caller);
    PKEVENT old = Exchange(core, slot, event);
    PEPROCESS oldOwner = OwnerOf(core, slot);
    OwnerOf(core, slot) = event != nullptr ? caller : nullptr;
    if (old != nullptr)
        ObDereferenceObject(old);
    if (oldOwner != nullptr)
        ObDereferenceObject(oldOwner);
    return status;
}

void ReleaseClientEvents(DeviceCore* core) {
    for (ClientEventSlot slot : EVENT_SLOTS)
        ReleaseSlot(core, slot);
}

void ReleaseClientEventsOf(DeviceCore* core, PEPROCESS process) {
    for (ClientEventSlot slot : EVENT_SLOTS) {
        if (OwnerOf(core, slot) == process)
            ReleaseSlot(core, slot);
    }
}

ULONG SignalAsioPeriodEvent(DeviceCore* core) {
    return core != nullptr && SignalHeldEvent(core->asioPeriodEvent) ? 1 : 0;
}

void SignalInputLostEvent(DeviceCore* core) {
    if (core != nullptr)
        SignalHeldEvent(core->inputLostEvent);
}

void SignalGoingAwayEvent(DeviceCore* core) {
    SignalHeldEvent(core->goingAwayEvent);
}

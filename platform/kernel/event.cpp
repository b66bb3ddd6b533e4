// Kernel events: a notification event stays signalled and releases every waiter; a synchronization
// event releases one waiter and resets (sets while it is signalled do not add up).
#include "platform/kernel/internal/dispatcher.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/ke.h"

namespace {

void CheckIrql(const char* call) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        platform::VerifierFail(call, "called at IRQL %u, above DISPATCH_LEVEL", KeGetCurrentIrql());
}

} // namespace

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    platform::dispatcher::Initialize(&event->Header,
                                     type == SynchronizationEvent
                                         ? platform::dispatcher::kSynchronizationEvent
                                         : platform::dispatcher::kNotificationEvent,
                                     state != FALSE);
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
    CheckIrql("KeSetEvent");
    return platform::dispatcher::Signal(&event->Header);
}

LONG KeResetEvent(PRKEVENT event) {
    CheckIrql("KeResetEvent");
    return platform::dispatcher::Reset(&event->Header);
}

void KeClearEvent(PRKEVENT event) {
    CheckIrql("KeClearEvent");
    platform::dispatcher::Reset(&event->Header);
}

LONG KeReadStateEvent(PRKEVENT event) {
    CheckIrql("KeReadStateEvent");
    return platform::dispatcher::ReadState(&event->Header);
}

// KeWaitForSingleObject on events, timers and threads. A wait that may block (no time-out or a non-zero
// one) is allowed up to APC_LEVEL; at DISPATCH_LEVEL only a zero time-out (a test) is allowed. A wait
// the verifier reports does not block: it tests the object and returns.
#include "platform/kernel/internal/dispatcher.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/ke.h"

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    if (header == nullptr || !platform::dispatcher::IsKnownType(header->Type)) {
        platform::VerifierFail("KeWaitForSingleObject", "%p is not an event, timer or thread", object);
        return STATUS_INVALID_PARAMETER;
    }
    const KIRQL irql = KeGetCurrentIrql();
    const bool mayBlock = timeout == nullptr || timeout->QuadPart != 0;
    if (mayBlock && irql > APC_LEVEL) {
        if (timeout == nullptr)
            platform::VerifierFail("KeWaitForSingleObject", "waits without a time-out at IRQL %u", irql);
        else
            platform::VerifierFail("KeWaitForSingleObject", "waits with a non-zero time-out at IRQL %u",
                                   irql);
        return platform::dispatcher::TryAcquire(header) ? STATUS_SUCCESS : STATUS_TIMEOUT;
    }
    if (irql > DISPATCH_LEVEL)
        platform::VerifierFail("KeWaitForSingleObject", "called at IRQL %u, above DISPATCH_LEVEL", irql);
    return platform::dispatcher::Wait(header, platform::dispatcher::DeadlineOf(timeout));
}

// Sending, completing and cancelling IRPs: IofCallDriver moves the IRP one location down and runs the
// target's dispatch routine; IofCompleteRequest walks the stack locations back up running completion
// routines (the rules are at the top of io.h), and finishes a synchronous request at the top; IoCancelIrp
// runs a cancel routine under the cancel spin lock. Drivers call these at <= DISPATCH_LEVEL from any
// thread; the I/O manager keeps no lock while a driver routine runs.
#include "platform/kernel/internal/io_manager.h"
#include "platform/kernel/internal/object_header.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/pool.h"

using namespace platform::io;

namespace {

constexpr ULONG kCompletionContextTag = PoolTag("IoCx");

bool CheckLevel(const char* call) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql <= DISPATCH_LEVEL)
        return true;
    platform::VerifierFail(call, "called at IRQL %u (DISPATCH_LEVEL at most)", irql);
    return false;
}

// The end of a synchronous request: output back to the caller, status block, event, and the IRP freed.
void FinishSynchronous(PIRP irp) {
    IRP_PLATFORM* p = irp->Platform;
    if (p->method == METHOD_BUFFERED && irp->UserBuffer && irp->AssociatedIrp.SystemBuffer &&
        !NT_ERROR(irp->IoStatus.Status)) {
        ULONG_PTR bytes = irp->IoStatus.Information;
        if (bytes > p->outputLength)
            bytes = p->outputLength;
        std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, bytes);
    }
    if (irp->UserIosb) {
        irp->UserIosb->Status = irp->IoStatus.Status;
        irp->UserIosb->Information = irp->IoStatus.Information;
    }
    PKEVENT event = irp->UserEvent;
    ReleaseIrp(irp);
    if (event)
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

struct CompletionContext {
    PIO_COMPLETION_ROUTINE routine;
    PVOID context;
    PDEVICE_OBJECT device;
};

NTSTATUS CompletionWithReference(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* c = static_cast<CompletionContext*>(context);
    PIO_COMPLETION_ROUTINE routine = c->routine;
    PVOID routineContext = c->context;
    PDEVICE_OBJECT held = c->device;
    ExFreePoolWithTag(c, kCompletionContextTag);
    NTSTATUS status = routine(device, irp, routineContext);
    ObDereferenceObject(held);
    return status;
}

} // namespace

NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp) {
    CheckLevel("IoCallDriver");
    if (!IsIrp(irp) || !IsDeviceObject(device)) {
        platform::VerifierFail("IoCallDriver", "bad arguments (IRP %p, device %p)", static_cast<void*>(irp),
                               static_cast<void*>(device));
        return STATUS_INVALID_PARAMETER;
    }
    if (irp->CurrentLocation <= 1) {
        platform::VerifierFail("IoCallDriver",
                               "IRP %p has no stack location left for device %p (stack count %d)",
                               static_cast<void*>(irp), static_cast<void*>(device), irp->StackCount);
        return STATUS_INVALID_PARAMETER;
    }
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION location = irp->Tail.Overlay.CurrentStackLocation;
    location->DeviceObject = device;
    UCHAR major = location->MajorFunction;
    IO_STACK_LOCATION seen = *location; // for the trace: the IRP may be gone when the routine returns
    if (major > IRP_MJ_MAXIMUM_FUNCTION) {
        platform::VerifierFail("IoCallDriver", "IRP %p carries major function 0x%02X",
                               static_cast<void*>(irp), major);
        major = IRP_MJ_MAXIMUM_FUNCTION;
    }
    Trace(TraceEvent::Call, irp, device, &seen, irp->IoStatus.Status);
    KIRQL before = KeGetCurrentIrql();
    NTSTATUS status = device->DriverObject->MajorFunction[major](device, irp);
    KIRQL after = KeGetCurrentIrql();
    if (after != before)
        platform::VerifierFail("IoCallDriver",
                               "dispatch routine 0x%02X of device %p returned at IRQL %u, "
                               "entered at %u",
                               major, static_cast<void*>(device), after, before);
    Trace(TraceEvent::Return, irp, device, &seen, status);
    return status;
}

void IofCompleteRequest(PIRP irp, CHAR) {
    CheckLevel("IoCompleteRequest");
    if (!IsIrp(irp)) {
        platform::VerifierFail("IoCompleteRequest", "%p is not an IRP", static_cast<void*>(irp));
        return;
    }
    if (irp->CurrentLocation > irp->StackCount) {
        platform::VerifierFail("IoCompleteRequest", "IRP %p is not held by a driver (completed twice?)",
                               static_cast<void*>(irp));
        return;
    }
    if (irp->IoStatus.Status == STATUS_PENDING)
        platform::VerifierFail("IoCompleteRequest", "IRP %p completed with STATUS_PENDING",
                               static_cast<void*>(irp));
    if (std::atomic_ref<PDRIVER_CANCEL>(irp->CancelRoutine).load(std::memory_order_acquire))
        platform::VerifierFail("IoCompleteRequest", "IRP %p completed with its cancel routine still set",
                               static_cast<void*>(irp));
    Trace(TraceEvent::Complete, irp, irp->Tail.Overlay.CurrentStackLocation->DeviceObject,
          irp->Tail.Overlay.CurrentStackLocation, irp->IoStatus.Status);

    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION done = irp->Tail.Overlay.CurrentStackLocation;
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        irp->PendingReturned = (done->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;

        // Take the routine out of the location first: the routine may send the IRP again and set a new
        // routine on this very location.
        PIO_COMPLETION_ROUTINE routine = done->CompletionRoutine;
        PVOID context = done->Context;
        UCHAR control = done->Control;
        done->CompletionRoutine = nullptr;
        done->Context = nullptr;
        done->Control = 0;

        NTSTATUS status = irp->IoStatus.Status;
        bool cancelled = std::atomic_ref<BOOLEAN>(irp->Cancel).load(std::memory_order_acquire) != 0;
        bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!NT_SUCCESS(status) && !cancelled && (control & SL_INVOKE_ON_ERROR)) ||
                                  (cancelled && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            bool top = irp->CurrentLocation > irp->StackCount;
            PDEVICE_OBJECT owner = top ? nullptr : irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
            KIRQL before = KeGetCurrentIrql();
            NTSTATUS answer = routine(owner, irp, context);
            if (KeGetCurrentIrql() != before)
                platform::VerifierFail("IoCompleteRequest",
                                       "a completion routine returned at IRQL %u, "
                                       "entered at %u",
                                       KeGetCurrentIrql(), before);
            if (answer == STATUS_MORE_PROCESSING_REQUIRED)
                return; // the IRP belongs to the routine's owner now; it may be gone already
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            IoMarkIrpPending(irp);
        }
    }

    if (irp->Platform->origin == IRP_PLATFORM::Synchronous) {
        FinishSynchronous(irp);
    } else if (!irp->Platform->completedToTop) {
        irp->Platform->completedToTop = true;
        platform::VerifierFail(
            "IoCompleteRequest",
            "IRP %p from IoAllocateIrp completed to the top: its owner's completion routine "
            "must answer STATUS_MORE_PROCESSING_REQUIRED",
            static_cast<void*>(irp));
    }
}

NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT device, PIRP irp, PIO_COMPLETION_ROUTINE routine,
                                  PVOID context, BOOLEAN onSuccess, BOOLEAN onError, BOOLEAN onCancel) {
    CheckLevel("IoSetCompletionRoutineEx");
    if (!IsDeviceObject(device)) {
        platform::VerifierFail("IoSetCompletionRoutineEx", "%p is not a device object",
                               static_cast<void*>(device));
        return STATUS_INVALID_PARAMETER;
    }
    auto* c = static_cast<CompletionContext*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(CompletionContext), kCompletionContextTag));
    if (!c)
        return STATUS_INSUFFICIENT_RESOURCES;
    c->routine = routine;
    c->context = context;
    c->device = device;
    ObReferenceObject(device);
    IoSetCompletionRoutine(irp, &CompletionWithReference, c, onSuccess, onError, onCancel);
    return STATUS_SUCCESS;
}

void IoAcquireCancelSpinLock(PKIRQL oldIrql) {
    KeAcquireSpinLock(CancelSpinLock(), oldIrql);
}

void IoReleaseCancelSpinLock(KIRQL oldIrql) {
    KeReleaseSpinLock(CancelSpinLock(), oldIrql);
}

BOOLEAN IoCancelIrp(PIRP irp) {
    CheckLevel("IoCancelIrp");
    if (!IsIrp(irp)) {
        platform::VerifierFail("IoCancelIrp", "%p is not an IRP", static_cast<void*>(irp));
        return FALSE;
    }
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    std::atomic_ref<BOOLEAN>(irp->Cancel).store(TRUE, std::memory_order_release);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (!routine) {
        // Nothing to call: the holder has not set a routine yet (it must look at Cancel when it does) or
        // is completing the IRP. The IRP's locations are not read, since the holder may be changing them.
        Trace(TraceEvent::Cancel, irp, nullptr, nullptr, 0);
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // Having taken the routine, the IRP stays with its holder until the routine has run.
    PDEVICE_OBJECT holder = nullptr;
    const IO_STACK_LOCATION* location = nullptr;
    if (irp->CurrentLocation <= irp->StackCount) {
        location = irp->Tail.Overlay.CurrentStackLocation;
        holder = location->DeviceObject;
    }
    Trace(TraceEvent::Cancel, irp, holder, location, irp->IoStatus.Status);
    irp->CancelIrql = irql;
    routine(holder, irp); // releases the cancel spin lock
    return TRUE;
}

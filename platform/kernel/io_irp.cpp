// IRPs: allocation, reuse and freeing, and the builders of synchronous requests. An IRP is one nonpaged
// pool block (tag "Irp "): the IRP head, its stack locations, then the I/O manager's own part
// (IRP_PLATFORM), which records whether a driver allocated it (the driver frees it) or a builder made it
// for a waiting caller (the I/O manager finishes and frees it when its completion reaches the top).
#include "platform/kernel/internal/io_manager.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/pool.h"

namespace platform::io {
namespace {

// Lays out an IRP and its trailing parts in one block, marks it as live, and clears those marks
// before the block goes back to the pool. IoAllocateIrp and the two builders share Allocate and
// Initialize; the origin they pass decides whether IoFreeIrp accepts the IRP. A builder fills the
// next stack location, not the current one, because IofCallDriver steps down before it calls the
// dispatch routine. The buffer and waiter fields it stores are used up by FinishSynchronous, which
// ends in ReleaseIrp.
constexpr ULONG kIrpTag = PoolTag("Irp ");
constexpr ULONG kSystemBufferTag = PoolTag("IoSb");

// For a stack size of 2 this is one IRP, two stack locations and one IRP_PLATFORM. PlatformPart
// and Initialize assume the same order of parts, so the three must change together.
std::size_t IrpBytes(CHAR stackSize) {
    return sizeof(IRP) + static_cast<std::size_t>(stackSize) * sizeof(IO_STACK_LOCATION) +
           sizeof(IRP_PLATFORM);
}

// Here irp + 1 steps over the whole IRP head, and StackCount locations follow it. StackCount must
// already be set: at 0 the result would be the first stack location.
IRP_PLATFORM* PlatformPart(PIRP irp) {
    return reinterpret_cast<IRP_PLATFORM*>(reinterpret_cast<char*>(irp + 1) +
                                           static_cast<std::size_t>(irp->StackCount) *
                                               sizeof(IO_STACK_LOCATION));
}

// Sets up a zeroed IRP block: stack count, current location at the sender, the platform part.
void Initialize(PIRP irp, CHAR stackSize, IRP_PLATFORM::Origin origin) {
    // This wipes the platform part too, so a caller that wants to keep something from it must copy
    // it first, as IoReuseIrp does.
    std::memset(irp, 0, IrpBytes(stackSize));
    irp->Type = IO_TYPE_IRP;
    irp->Size = static_cast<USHORT>(IrpBytes(stackSize));
    irp->StackCount = stackSize;
    // The IRP starts one past its locations, where no driver holds it. With a stack size of 3,
    // CurrentLocation is 4 and the pointer stands at index 3, just past the array; the first
    // IofCallDriver makes them 3 and index 2.
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
    irp->RequestorMode = KernelMode;
    irp->Platform = PlatformPart(irp);
    irp->Platform->magic = kIrpMagic;
    irp->Platform->origin = origin;
}

PIRP Allocate(CHAR stackSize, IRP_PLATFORM::Origin origin) {
    auto* irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, IrpBytes(stackSize), kIrpTag));
    if (irp) {
        Initialize(irp, stackSize, origin);
        NoteAlive(irp, true);
    }
    return irp;
}

bool CheckIrp(const char* call, PIRP irp) {
    if (IsIrp(irp))
        return true;
    platform::VerifierFail(call, "%p is not an IRP", static_cast<void*>(irp));
    return false;
}

} // namespace

// The order matters: Platform is followed only once Type matches. A pointer that is not null must
// still lead to readable memory.
bool IsIrp(const void* p) {
    auto* irp = static_cast<const IRP*>(p);
    return irp && irp->Type == IO_TYPE_IRP && irp->Platform && irp->Platform->magic == kIrpMagic;
}

IRP_PLATFORM* PlatformOf(PIRP irp) {
    return irp->Platform;
}

// Callers check origin and cancel routine themselves; this frees whatever it gets. The system
// buffer goes first, while the IRP that points to it can still be read.
void ReleaseIrp(PIRP irp) {
    Trace(TraceEvent::Free, irp, nullptr, nullptr, irp->IoStatus.Status);
    if (irp->Platform->ownsSystemBuffer && irp->AssociatedIrp.SystemBuffer)
        ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kSystemBufferTag);
    NoteAlive(irp, false);
    irp->Platform->magic = 0;
    irp->Type = 0;
    ExFreePoolWithTag(irp, kIrpTag);
}

} // namespace platform::io

using namespace platform::io;

PIRP IoAllocateIrp(CHAR stackSize, BOOLEAN chargeQuota) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        platform::VerifierFail("IoAllocateIrp", "called at IRQL %u", KeGetCurrentIrql());
    if (stackSize < 1 || chargeQuota) {
        platform::VerifierFail("IoAllocateIrp",
                               "stack size %d, quota %d: a stack size of 1 or more without quota", stackSize,
                               chargeQuota);
        return nullptr;
    }
    return Allocate(stackSize, IRP_PLATFORM::Allocated);
}

void IoFreeIrp(PIRP irp) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        platform::VerifierFail("IoFreeIrp", "called at IRQL %u", KeGetCurrentIrql());
    if (!CheckIrp("IoFreeIrp", irp))
        return;
    if (irp->Platform->origin != IRP_PLATFORM::Allocated) {
        platform::VerifierFail("IoFreeIrp",
                               "IRP %p was built for a synchronous request; the I/O manager frees it",
                               static_cast<void*>(irp));
        return;
    }
    if (irp->CancelRoutine)
        platform::VerifierFail("IoFreeIrp", "IRP %p still has a cancel routine", static_cast<void*>(irp));
    ReleaseIrp(irp);
}

void IoReuseIrp(PIRP irp, NTSTATUS status) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        platform::VerifierFail("IoReuseIrp", "called at IRQL %u", KeGetCurrentIrql());
    if (!CheckIrp("IoReuseIrp", irp))
        return;
    if (irp->CancelRoutine)
        platform::VerifierFail("IoReuseIrp", "IRP %p still has a cancel routine", static_cast<void*>(irp));
    // Taken by value, because Initialize zeroes the block this lives in. Just the origin is
    // carried over; method, output length and buffer ownership start again from zero.
    IRP_PLATFORM saved = *irp->Platform;
    if (saved.ownsSystemBuffer && irp->AssociatedIrp.SystemBuffer)
        ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kSystemBufferTag);
    Initialize(irp, irp->StackCount, saved.origin);
    irp->IoStatus.Status = status;
}

namespace {

// A wrong IRQL is reported but does not change the result; the device check alone decides it.
bool BuilderChecks(const char* call, PDEVICE_OBJECT device) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        platform::VerifierFail(call, "called at IRQL %u (PASSIVE_LEVEL only)", KeGetCurrentIrql());
    return CheckDeviceObject(call, device);
}

// FinishSynchronous fills the status block before it sets the event, so a woken waiter finds the
// result there. Both must stay valid until then.
void SetWaiter(PIRP irp, PKEVENT event, PIO_STATUS_BLOCK ioStatus) {
    irp->UserEvent = event;
    irp->UserIosb = ioStatus;
}

} // namespace

PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT device, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, PKEVENT event,
                                   PIO_STATUS_BLOCK ioStatus) {
    if (!BuilderChecks("IoBuildDeviceIoControlRequest", device))
        return nullptr;
    // The low two bits of a control code select the transfer method: 0x222003 & 3 is 3,
    // METHOD_NEITHER.
    ULONG method = ioControlCode & 3;
    if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT)
        return nullptr; // direct transfers need MDLs, which these requests do not build
    PIRP irp = Allocate(device->StackSize, IRP_PLATFORM::Synchronous);
    if (!irp)
        return nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = inputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputBufferLength;
    irp->Platform->method = static_cast<UCHAR>(method);
    if (method == METHOD_BUFFERED) {
        // One buffer serves both directions, so the larger length counts: 16 bytes in and 64 out
        // allocate 64, of which the input fills the first 16 and the rest stay zero.
        ULONG bytes = inputBufferLength > outputBufferLength ? inputBufferLength : outputBufferLength;
        if (bytes > 0) {
            void* buffer = ExAllocatePoolWithTag(NonPagedPool, bytes, kSystemBufferTag);
            if (!buffer) {
                // ownsSystemBuffer is still false here, so this frees just the IRP.
                ReleaseIrp(irp);
                return nullptr;
            }
            std::memset(buffer, 0, bytes);
            if (inputBuffer && inputBufferLength)
                std::memcpy(buffer, inputBuffer, inputBufferLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Platform->ownsSystemBuffer = true;
        }
        irp->UserBuffer = outputBuffer;
        irp->Platform->outputLength = outputBufferLength;
    } else {
        // The driver gets the caller's own pointers, and FinishSynchronous copies nothing back for
        // this method.
        next->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
        irp->UserBuffer = outputBuffer;
    }
    SetWaiter(irp, event, ioStatus);
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT device, PVOID, ULONG, PLARGE_INTEGER,
                                  PKEVENT event, PIO_STATUS_BLOCK ioStatus) {
    if (!BuilderChecks("IoBuildSynchronousFsdRequest", device))
        return nullptr;
    if (majorFunction != IRP_MJ_PNP)
        return nullptr;
    PIRP irp = Allocate(device->StackSize, IRP_PLATFORM::Synchronous);
    if (!irp)
        return nullptr;
    // The rest of the location stays zero; the caller sets the minor function and its parameters
    // before sending.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
    SetWaiter(irp, event, ioStatus);
    return irp;
}

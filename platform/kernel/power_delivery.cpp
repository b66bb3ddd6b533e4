// The power manager's side that drivers call: PoCallDriver, PoRequestPowerIrp, PoStartNextPowerIrp and
// PoSetPowerState, and the delivery thread that hands power requests to their targets at PASSIVE_LEVEL
// when they may not (or, for tests, should not) be delivered inside the sender's call.
//
// The delivery thread is a system thread of the machine, booted before the Plug and Play thread and shut
// down after it. A deferred request is marked pending in the target's location before the sender's
// call answers STATUS_PENDING, as if the target's dispatch routine had pended it.
#include "platform/kernel/power.h"

#include "platform/kernel/internal/io_manager.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/pnp_work_thread.h"
#include "platform/kernel/internal/power_manager.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/system_thread.h"

#include <map>
#include <mutex>
#include <set>

namespace platform::power {
namespace {

// Passes power requests to device stacks, either inside the sender's call or through a queue on
// g_delivery. PoCallDriver chooses between the two with Defer. SendPower and PoRequestPowerIrp
// each build a request, attach a completion routine that takes it back, and send it through
// PoCallDriver; SendPower then blocks until SystemDone signals, while PoRequestPowerIrp returns
// and leaves the cleanup to RequestDone. The test settings and the recorded device states share
// g_settingsLock, which is not held while a driver is called.
platform::pnp::WorkThread g_delivery("power manager");

std::mutex g_settingsLock; // guards the settings and records below
bool g_deferAll = false;
std::set<PDEVICE_OBJECT> g_deferred;
// Number of coming PoRequestPowerIrp calls that are to fail; 0 lets them through.
unsigned g_failRequests = 0;
// Holds only devices that have announced a state; one without an entry reads as D0.
std::map<PDEVICE_OBJECT, DEVICE_POWER_STATE> g_deviceStates;
std::atomic<SYSTEM_POWER_STATE> g_systemState{PowerSystemWorking};

void ResetRecords() {
    std::lock_guard<std::mutex> guard(g_settingsLock);
    g_deferAll = false;
    g_deferred.clear();
    g_failRequests = 0;
    g_deviceStates.clear();
    g_systemState.store(PowerSystemWorking);
}

void Boot() {
    ResetRecords();
    g_delivery.Start();
}

void Shutdown() {
    g_delivery.Stop(); // what is queued is still delivered
    // Comes after Stop, because requests delivered while the queue drains may still record device
    // states.
    ResetRecords();
}

const bool g_registered = [] {
    platform::RegisterMachineHook({"power manager", 400, &Boot, &Shutdown});
    return true;
}();

// True when the request has to go through the delivery thread. A device with DO_POWER_PAGABLE
// called at DISPATCH_LEVEL is deferred; the same device called at PASSIVE_LEVEL is deferred only
// if a test setting asks for it.
bool Defer(PDEVICE_OBJECT device) {
    if ((device->Flags & DO_POWER_PAGABLE) != 0 && KeGetCurrentIrql() > PASSIVE_LEVEL)
        return true;
    std::lock_guard<std::mutex> guard(g_settingsLock);
    return g_deferAll || g_deferred.count(device) != 0;
}

// What RequestDone needs once PoRequestPowerIrp has returned. It lives in nonpaged pool because
// completion may come at DISPATCH_LEVEL.
struct Request {
    PDEVICE_OBJECT device; // as given to PoRequestPowerIrp
    PDEVICE_OBJECT top;    // referenced until completion
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE completion;
    PVOID context;
};

// The callback runs first, since it is handed the status block inside the request. As the request
// is freed here, the answer must be STATUS_MORE_PROCESSING_REQUIRED, which keeps the I/O manager
// from touching it again.
NTSTATUS RequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<Request*>(context);
    if (r->completion != nullptr)
        r->completion(r->device, r->minor, r->state, r->context, &irp->IoStatus);
    IoFreeIrp(irp);
    ObDereferenceObject(r->top);
    ExFreePoolWithTag(r, kPowerPoolTag);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Lives on SendPower's stack, which stays valid because SendPower does not leave before done is
// set.
struct SystemWait {
    KEVENT done;
    NTSTATUS status;
};

NTSTATUS SystemDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* w = static_cast<SystemWait*>(context);
    // The status is copied before the event is set: once signalled, SendPower may free the
    // request. Completion stops at this routine, so that free is SendPower's to do.
    w->status = irp->IoStatus.Status;
    KeSetEvent(&w->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

// A null device switches the global setting, which is separate from the per-device ones: turning
// it off leaves devices in g_deferred still deferred.
void SetDeferredDelivery(PDEVICE_OBJECT device, bool deferred) {
    std::lock_guard<std::mutex> guard(g_settingsLock);
    if (device == nullptr)
        g_deferAll = deferred;
    else if (deferred)
        g_deferred.insert(device);
    else
        g_deferred.erase(device);
}

void ClearDeferredDelivery() {
    std::lock_guard<std::mutex> guard(g_settingsLock);
    g_deferAll = false;
    g_deferred.clear();
}

// Returns when the queue is empty and no delivery is running. A request that a driver has pended
// may still be incomplete then.
void WaitDelivered() {
    g_delivery.WaitIdle();
}

void FailNextRequests(unsigned count) {
    std::lock_guard<std::mutex> guard(g_settingsLock);
    g_failRequests = count;
}

DEVICE_POWER_STATE DeviceState(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> guard(g_settingsLock);
    auto it = g_deviceStates.find(device);
    return it == g_deviceStates.end() ? PowerDeviceD0 : it->second;
}

// The maps are keyed by address, so without this a later device object at the same address would
// inherit the old state and setting.
void ForgetDevice(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> guard(g_settingsLock);
    g_deviceStates.erase(device);
    g_deferred.erase(device);
}

NTSTATUS SendSystemPower(PDEVICE_OBJECT pdo, UCHAR minor, SYSTEM_POWER_STATE state) {
    POWER_STATE s{};
    s.SystemState = state;
    return SendPower(pdo, minor, SystemPowerState, s);
}

// Blocks until the request completes, so it needs an IRQL at which waiting is allowed. It must not
// run on the delivery thread either, where a deferred request would wait behind its own sender.
NTSTATUS SendPower(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    if (top == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (PIRP irp = IoAllocateIrp(top->StackSize, FALSE)) {
        SystemWait wait{};
        KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
        // Remains the result if no driver of the stack sets another.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_POWER;
        next->MinorFunction = minor;
        next->Parameters.Power.Type = type;
        next->Parameters.Power.State = state;
        // A device request counts as working here, because its state is not a system state, and so
        // gets PowerActionNone. For system requests, PowerSystemSleeping3 falls through to
        // PowerActionSleep, and hibernate is picked out before the shutdown comparison.
        const SYSTEM_POWER_STATE s = type == SystemPowerState ? state.SystemState : PowerSystemWorking;
        next->Parameters.Power.ShutdownType = s == PowerSystemWorking     ? PowerActionNone
                                              : s == PowerSystemHibernate ? PowerActionHibernate
                                              : s >= PowerSystemShutdown  ? PowerActionShutdown
                                                                          : PowerActionSleep;
        IoSetCompletionRoutine(irp, SystemDone, &wait, TRUE, TRUE, TRUE);
        // The returned status is not needed: SystemDone runs and signals whether the request
        // completes inside this call or later.
        PoCallDriver(top, irp);
        KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
        status = wait.status;
        IoFreeIrp(irp);
    }
    ObDereferenceObject(top);
    return status;
}

SYSTEM_POWER_STATE SystemState() {
    return g_systemState.load();
}
void SetSystemState(SYSTEM_POWER_STATE state) {
    g_systemState.store(state);
}

} // namespace platform::power

using namespace platform::power;

NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        platform::VerifierFail("PoCallDriver", "called at IRQL %u, above DISPATCH_LEVEL", KeGetCurrentIrql());
    if (IoGetNextIrpStackLocation(irp)->MajorFunction != IRP_MJ_POWER)
        platform::VerifierFail("PoCallDriver", "sends a request that is not a power request");
    if (!g_delivery.Running() || !Defer(device))
        return IoCallDriver(device, irp);
    // Marked before Post, because the delivery thread may run and even complete the request before
    // Post returns. After a successful Post the request must not be touched here.
    IoGetNextIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
    if (!g_delivery.Post([device, irp] { IoCallDriver(device, irp); })) {
        // Shutting down: deliver here after all.
        IoGetNextIrpStackLocation(irp)->Control &= static_cast<UCHAR>(~SL_PENDING_RETURNED);
        // The sender gets the driver's own answer on this path, which is why the pending mark was
        // withdrawn first.
        return IoCallDriver(device, irp);
    }
    return STATUS_PENDING;
}

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT device, UCHAR minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* irpOut) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        platform::VerifierFail("PoRequestPowerIrp", "called at IRQL %u, above DISPATCH_LEVEL",
                               KeGetCurrentIrql());
    if (minorFunction != IRP_MN_SET_POWER && minorFunction != IRP_MN_QUERY_POWER &&
        minorFunction != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER;
    if (!platform::io::IsDeviceObject(device)) {
        platform::VerifierFail("PoRequestPowerIrp", "%p is not a device object", static_cast<void*>(device));
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard<std::mutex> guard(g_settingsLock);
        // Checked after the arguments, so an invalid call does not use up a failure. With a count
        // of 2, the next two valid calls fail and the third goes through.
        if (g_failRequests > 0) {
            --g_failRequests;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    auto* r = static_cast<Request*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Request), kPowerPoolTag));
    PIRP irp = r != nullptr ? IoAllocateIrp(top->StackSize, FALSE) : nullptr;
    // Covers both failures, as no request is allocated when the pool block is missing. Only what
    // was obtained is released.
    if (irp == nullptr) {
        if (r != nullptr)
            ExFreePoolWithTag(r, kPowerPoolTag);
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *r = {device, top, minorFunction, powerState, completion, context};
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minorFunction;
    // A wait-wake request carries the system state to wake from; the other two carry a device
    // state.
    next->Parameters.Power.Type = minorFunction == IRP_MN_WAIT_WAKE ? SystemPowerState : DevicePowerState;
    next->Parameters.Power.State = powerState;
    next->Parameters.Power.ShutdownType = PowerActionNone;
    // Asked for on success, error and cancel alike, since RequestDone is what releases the
    // request, the block and the reference to top.
    IoSetCompletionRoutine(irp, RequestDone, r, TRUE, TRUE, TRUE);
    // Stored before sending, because RequestDone may already have freed the request when
    // PoCallDriver returns.
    if (irpOut != nullptr)
        *irpOut = irp;
    PoCallDriver(top, irp);
    // The answer is the same even if the request has already completed; its real outcome reaches
    // the caller through completion.
    return STATUS_PENDING;
}

void PoStartNextPowerIrp(PIRP irp) {
    if (!platform::io::IsIrp(irp))
        platform::VerifierFail("PoStartNextPowerIrp", "%p is not a power request", static_cast<void*>(irp));
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state) {
    if (type != DevicePowerState)
        return state;
    std::lock_guard<std::mutex> guard(g_settingsLock);
    POWER_STATE previous{};
    // The old state is read before it is overwritten, under one hold of the lock. A device's first
    // announcement of D3 answers D0, and a following D0 answers D3.
    auto it = g_deviceStates.find(device);
    previous.DeviceState = it == g_deviceStates.end() ? PowerDeviceD0 : it->second;
    g_deviceStates[device] = state.DeviceState;
    return previous;
}

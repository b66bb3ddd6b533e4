// Add-device and the Plug and Play requests of the function device (see fdo_pnp.h).
//
// Model: the Plug and Play thread sends one request at a time at PASSIVE_LEVEL. A start forwards the
// request down first, then creates the device record (engine open, configuration loaded), enables the
// control interface and creates the child once. Stop, surprise removal and removal tear the record
// down after every device request already inside its handler has finished; removal then waits for the
// remove lock's holders, passes the request down and deletes the children and the function device.
// Query-remove and query-stop are refused while the kernel link is held.
#include "usbdriver/fdo_pnp.h"

#include "common/control_interface.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/power.h"
#include "platform/kernel/rtl_string.h"
#include "usbdriver/child_pdo.h"
#include "usbdriver/device_core.h"
#include "usbdriver/device_requests.h"
#include "usbdriver/kernel_link.h"
#include "usbdriver/shared_fields.h"

#include <cstring>

namespace {

inline constexpr ULONG RELATIONS_TAG = PoolTag("Zel3");
inline constexpr UCHAR FDO_LAST_MINOR = 0x17; // the table covers minor functions 0 to 23

// Hands the request on without a completion routine: skipping the stack location lets the lower
// driver reuse this one. The caller must set IoStatus beforehand and must not touch the request
// afterwards, since it may already be completed and freed.
NTSTATUS PassDown(UsbFdoExtension* ext, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lowerDevice, irp);
}

NTSTATUS SignalForward(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // This status stops completion at this driver, so the request stays valid for the thread that
    // waits on the event. That thread must complete it a second time with CompleteIrp.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void SetPnpState(UsbFdoExtension* ext, ULONG state) {
    // Sequentially consistent because a teardown that follows reads requestsInFlight: a device
    // request raises that count before dispatch reads the state, so either the request sees the
    // new state or the teardown sees the request.
    std::atomic_ref<ULONG>(ext->pnpState).store(state, std::memory_order_seq_cst);
}

// Frees the retired shell once the function device and every link reference are gone.
// <= DISPATCH_LEVEL (a retired record only needs its two blocks freed).
void ReleaseShellHold(UsbFdoExtension* ext) {
    FdoShell* shell = ShellOf(ext);
    // With one link reference the count runs 1, 2 on AddLinkReference, 1 on DeleteFdo and 0 on the
    // last DropLinkReference, which frees here. The two releases may come in either order.
    if (InterlockedDecrement(&shell->shellHolds) != 0)
        return;
    auto* core = static_cast<DeviceCore*>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&shell->retiredCore), nullptr));
    if (core != nullptr)
        FreeDeviceCore(core);
}

// Waits until no device control request is inside its handler; the state no longer admits new ones.
void WaitForDeviceRequests(FdoShell* shell) {
    for (;;) {
        // The event is cleared before the count is read. A request that finishes in between sets
        // it again and the wait returns at once; clearing after the read could erase that last
        // signal and leave the wait without an end.
        KeClearEvent(&shell->requestsDrained);
        if (InterlockedCompareExchange(&shell->requestsInFlight, 0, 0) == 0)
            break;
        KeWaitForSingleObject(&shell->requestsDrained, Executive, KernelMode, FALSE, nullptr);
    }
}

// The lock is a synchronization event, so a satisfied wait resets it and admits one thread. It is
// not recursive: a holder that acquires it again waits for itself.
void AcquireTeardownLock(FdoShell* shell) {
    KeWaitForSingleObject(&shell->teardownLock, Executive, KernelMode, FALSE, nullptr);
}

void ReleaseTeardownLock(FdoShell* shell) {
    KeSetEvent(&shell->teardownLock, IO_NO_INCREMENT, FALSE);
}

// On stop, surprise removal and removal. The link name is kept for a later start.
void FdoTeardown(UsbFdoExtension* ext) {
    FdoShell* shell = ShellOf(ext);
    CloseSettingsThread(ext);
    WaitForDeviceRequests(shell);
    AcquireTeardownLock(shell);
    DeviceCore* core = ext->deviceCore;
    // The record is null when the device never started or was already torn down, for example on a
    // removal after a stop; only the interface is disabled then.
    if (core != nullptr) {
        ShutdownDeviceCore(core);
        // The exchange of 0 for 0 changes nothing and serves as an atomic read of the count.
        // Without link references the record is freed at once.
        if (InterlockedCompareExchange(&ext->linkRefCount, 0, 0) > 0 && shell->retiredCore == nullptr) {
            // The child's driver still holds the link: the records stay as shells until it lets go.
            // (The function device's own hold keeps shellHolds above 0 until DeleteFdo.)
            RetireDeviceCore(core);
            shell->retiredCore = core;
        } else {
            FreeDeviceCore(core);
        }
        ext->deviceCore = nullptr;
    }
    ReleaseTeardownLock(shell);
    IoSetDeviceInterfaceState(&ext->interfaceLinkName, FALSE);
}

void DeleteFdo(UsbFdoExtension* ext) {
    for (ULONG i = 0; i < ext->childCount; ++i) {
        DeleteChildPdo(ext->children[i]);
        ext->children[i] = nullptr;
    }
    ext->childCount = 0;
    RtlFreeUnicodeString(&ext->interfaceLinkName);
    SetPnpState(ext, FDO_REMOVED);
    PDEVICE_OBJECT fdo = ext->functionDevice;
    // The detach comes after FdoRemoveDevice has passed the removal down, because lowerDevice is
    // the target of that call.
    IoDetachDevice(ext->lowerDevice);
    // This must precede IoDeleteDevice, since the shell lies in the device extension and goes with
    // the object. If link references remain, their object references keep the extension allocated
    // after the delete.
    ReleaseShellHold(ext); // the function device's own
    IoDeleteDevice(fdo);
}

NTSTATUS FdoStartDevice(UsbFdoExtension* ext, PIRP irp) {
    // The drivers below must have started the device before the record can be created on top of
    // them.
    NTSTATUS status = ForwardIrpSynchronously(ext, irp);
    if (NT_SUCCESS(status)) {
        DeviceCore* core = CreateDeviceCore(ext->functionDevice, ext->lowerDevice);
        if (core == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            // A teardown leaves this at 1; without the reset no settings thread could start for
            // the new record.
            ShellOf(ext)->settingsClosed = 0;
            ext->deviceCore = core;
            status = IoSetDeviceInterfaceState(&ext->interfaceLinkName, TRUE);
            // This code means the interface was already enabled. It is turned into plain success
            // so that the start is not completed with an informational status.
            if (status == STATUS_OBJECT_NAME_EXISTS)
                status = STATUS_SUCCESS;
        }
        // A child that cannot be created fails the start (the removal that follows tears down).
        if (NT_SUCCESS(status) && ext->childCount == 0)
            status = CreateChildPdo(ext, CHILD_INDEX);
        // The state changes last, so dispatch that reads FDO_STARTED also finds the record and the
        // child in place. After a failed start the state stays as it was.
        if (NT_SUCCESS(status))
            SetPnpState(ext, FDO_STARTED);
    }
    return CompleteIrp(irp, status);
}

NTSTATUS FdoQueryBusRelations(UsbFdoExtension* ext, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type != BusRelations) {
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        return PassDown(ext, irp);
    }
    // A driver above may already have put a list here. Its entries must be kept, so the answer is
    // a new list with the old objects first and the children after them.
    auto* old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    const ULONG oldCount = old != nullptr ? old->Count : 0;
    const ULONG count = oldCount + ext->childCount;
    // With 8-byte pointers the objects begin at offset 8: three entries take 32 bytes, while none
    // would give 8 and is raised to the 16 bytes of the full structure.
    SIZE_T bytes = offsetof(DEVICE_RELATIONS, Objects) + static_cast<SIZE_T>(count) * sizeof(PDEVICE_OBJECT);
    if (bytes < sizeof(DEVICE_RELATIONS))
        bytes = sizeof(DEVICE_RELATIONS);
    auto* list = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, RELATIONS_TAG));
    if (list == nullptr) {
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES; // the old list stays
        return PassDown(ext, irp);
    }
    list->Count = count;
    if (old != nullptr) {
        std::memcpy(list->Objects, old->Objects, static_cast<SIZE_T>(oldCount) * sizeof(PDEVICE_OBJECT));
        // The references held by the old entries move to the new list with the copied pointers, so
        // only the old block is freed.
        ExFreePool(old);
    }
    for (ULONG i = 0; i < ext->childCount; ++i) {
        // The Plug and Play manager drops one reference for each object in the list it receives,
        // so each report has to add one.
        ObReferenceObject(ext->children[i]);
        list->Objects[oldCount + i] = ext->children[i];
    }
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(ext, irp);
}

NTSTATUS FdoQueryCapabilities(UsbFdoExtension* ext, PIRP irp) {
    PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    if (caps == nullptr || caps->Version == 0 || caps->Size < sizeof(DEVICE_CAPABILITIES))
        return CompleteIrp(irp, STATUS_UNSUCCESSFUL);
    caps->SurpriseRemovalOK = 1;
    const NTSTATUS status = ForwardIrpSynchronously(ext, irp);
    // The copy is taken before the flag is set again below, so it holds the record as the lower
    // stack returned it.
    if (NT_SUCCESS(status))
        std::memcpy(ext->capabilities, caps, sizeof(ext->capabilities));
    // Set a second time because a lower driver may have overwritten the value while it filled in
    // the record.
    caps->SurpriseRemovalOK = 1;
    return CompleteIrp(irp, status);
}

// Releases the request's remove lock hold itself.
NTSTATUS FdoRemoveDevice(UsbFdoExtension* ext, PIRP irp) {
    const ULONG before = LoadAcquire(ext->pnpState);
    SetPnpState(ext, FDO_REMOVED); // no device request begins from here on
    // A surprise removal has already run the teardown, so it is not repeated. The old state has to
    // be read before the store above replaces it.
    if (before != FDO_SURPRISE_REMOVED)
        FdoTeardown(ext);
    // Gives up this request's own hold and waits for the others, so no holder still uses the
    // extension when DeleteFdo runs.
    ReleaseRemoveLockAndWait(&ext->removeLock);
    irp->IoStatus.Status = STATUS_SUCCESS;
    const NTSTATUS status = PassDown(ext, irp);
    DeleteFdo(ext);
    return status;
}

// Query-remove and query-stop: refused while the kernel link is referenced.
bool LinkHeld(UsbFdoExtension* ext) {
    return InterlockedCompareExchange(&ext->linkRefCount, 0, 0) > 0;
}

} // namespace

void DriverReinitialize(PDRIVER_OBJECT, PVOID, ULONG) {}

// Leaves IoStatus.Information as the caller set it. The answer comes from the argument because the
// request may be freed once it is completed.
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS ForwardIrpSynchronously(UsbFdoExtension* ext, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The location is copied rather than skipped because the completion routine is stored in the
    // next one; skipping would overwrite this driver's own location.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalForward, &done, TRUE, TRUE, TRUE);
    IoCallDriver(ext->lowerDevice, irp);
    // The wait is unconditional because the event lives on this stack and the completion routine
    // writes to it. If the request completed inside the call, the event is already set and the
    // wait returns at once.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // Read from the request, since IoCallDriver may have answered only STATUS_PENDING.
    return irp->IoStatus.Status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice) {
    PDEVICE_OBJECT fdo = nullptr;
    // The size covers both the extension and the shell behind it. The I/O manager zeroes the
    // memory, so the counts and pointers not set below start at 0 and null.
    NTSTATUS status = IoCreateDevice(driver, sizeof(FdoDeviceExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (NT_SUCCESS(status)) {
        FdoDeviceExtension* whole = static_cast<FdoDeviceExtension*>(fdo->DeviceExtension);
        UsbFdoExtension* ext = &whole->fdo;
        ext->IsPdo = 0;
        ext->functionDevice = fdo;
        ext->physicalDevice = physicalDevice;
        ext->driver = driver;
        InitializeRemoveLock(&ext->removeLock);
        ext->pnpState = FDO_STOPPED;
        FdoShell* shell = &whole->shell;
        // Starts signalled because no request is in flight yet.
        KeInitializeEvent(&shell->requestsDrained, NotificationEvent, TRUE);
        KeInitializeEvent(&shell->teardownLock, SynchronizationEvent, TRUE);
        shell->shellHolds = 1;

        // Registration only creates the link name; clients cannot open the interface until a start
        // enables it.
        status = IoRegisterDeviceInterface(physicalDevice, &GUID_DEVINTERFACE_CONTROL, nullptr,
                                           &ext->interfaceLinkName);
        if (NT_SUCCESS(status)) {
            ext->lowerDevice = IoAttachDeviceToDeviceStack(fdo, physicalDevice);
            if (ext->lowerDevice == nullptr)
                status = STATUS_DEVICE_REMOVED;
        }
        if (NT_SUCCESS(status)) {
            fdo->Flags |= DO_POWER_PAGABLE;
            ext->systemPowerState = PowerSystemWorking;
            ext->devicePowerState = PowerDeviceD0;
            POWER_STATE d0;
            d0.DeviceState = PowerDeviceD0;
            PoSetPowerState(fdo, DevicePowerState, d0);
            // Cleared last, because the I/O manager refuses opens while the flag is set, and a
            // device created in add-device must clear it itself.
            fdo->Flags &= ~DO_DEVICE_INITIALIZING;
        } else {
            // Attaching is the last step that can fail, so there is never an attachment to undo
            // here. If registration failed, the name has no buffer and freeing it does nothing.
            RtlFreeUnicodeString(&ext->interfaceLinkName);
            IoDeleteDevice(fdo);
        }
    }
    IoRegisterDriverReinitialization(driver, DriverReinitialize, nullptr);
    return status;
}

NTSTATUS FdoPnp(PDEVICE_OBJECT device, PIRP irp) {
    UsbFdoExtension* ext = FdoExtension(device);
    NTSTATUS status = AcquireRemoveLock(&ext->removeLock);
    if (!NT_SUCCESS(status))
        return CompleteIrp(irp, status);
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    const ULONG state = LoadAcquire(ext->pnpState);
    // Minor functions above 0x17 become 0xFF, which matches no case, and are passed down
    // unchanged.
    switch (minor > FDO_LAST_MINOR ? 0xFF : minor) {
    case IRP_MN_START_DEVICE:
        status = FdoStartDevice(ext, irp);
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
        if (LinkHeld(ext)) {
            status = CompleteIrp(irp, STATUS_UNSUCCESSFUL);
        } else {
            // Kept for a cancel: a started device goes from 1 to 3 here and returns to 1 when the
            // cancel succeeds below.
            ext->savedPnpState = state;
            SetPnpState(ext, FDO_REMOVE_PENDING);
            irp->IoStatus.Status = STATUS_SUCCESS;
            status = PassDown(ext, irp);
        }
        break;
    case IRP_MN_REMOVE_DEVICE:
        // Returns directly because the lock hold is already released and the extension may be
        // freed; the release after the switch would touch it.
        return FdoRemoveDevice(ext, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        if (state == FDO_REMOVE_PENDING) {
            // A cancel is handled below first, so the device resumes only once the lower drivers
            // have. A cancel without a pending query, as after a refused one, is simply passed
            // down.
            status = ForwardIrpSynchronously(ext, irp);
            if (NT_SUCCESS(status))
                SetPnpState(ext, ext->savedPnpState);
            status = CompleteIrp(irp, status);
        } else {
            status = PassDown(ext, irp);
        }
        break;
    case IRP_MN_STOP_DEVICE:
        if (state == FDO_STOP_PENDING) {
            FdoTeardown(ext);
            SetPnpState(ext, FDO_STOPPED);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        status = PassDown(ext, irp);
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
        if (LinkHeld(ext)) {
            status = CompleteIrp(irp, STATUS_UNSUCCESSFUL);
        } else {
            // Only a started device becomes stop-pending, which is why the cancel can restore
            // FDO_STARTED without a saved state.
            if (state == FDO_STARTED)
                SetPnpState(ext, FDO_STOP_PENDING);
            irp->IoStatus.Status = STATUS_SUCCESS;
            status = PassDown(ext, irp);
        }
        break;
    case IRP_MN_CANCEL_STOP_DEVICE:
        if (state == FDO_STOP_PENDING) {
            status = ForwardIrpSynchronously(ext, irp);
            if (NT_SUCCESS(status))
                SetPnpState(ext, FDO_STARTED);
            status = CompleteIrp(irp, status);
        } else {
            status = PassDown(ext, irp);
        }
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        status = FdoQueryBusRelations(ext, irp);
        break;
    case IRP_MN_QUERY_CAPABILITIES:
        status = FdoQueryCapabilities(ext, irp);
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        // The state changes before the teardown so that new device requests are turned away while
        // it waits for the running ones.
        SetPnpState(ext, FDO_SURPRISE_REMOVED);
        FdoTeardown(ext);
        irp->IoStatus.Status = STATUS_SUCCESS;
        status = PassDown(ext, irp);
        break;
    default:
        status = PassDown(ext, irp);
        break;
    }
    ReleaseRemoveLock(&ext->removeLock);
    return status;
}

NTSTATUS FdoDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    FdoShell* shell = ShellOf(FdoExtension(device));
    // Counted before dispatch looks at the state; counting later would let a teardown miss a
    // request that had already been admitted.
    InterlockedIncrement(&shell->requestsInFlight);
    const NTSTATUS status = DispatchDeviceControl(device, irp);
    if (InterlockedDecrement(&shell->requestsInFlight) == 0)
        KeSetEvent(&shell->requestsDrained, IO_NO_INCREMENT, FALSE);
    return status;
}

NTSTATUS FdoCleanup(PDEVICE_OBJECT device, PIRP irp) {
    FdoShell* shell = ShellOf(FdoExtension(device));
    // Cleanup either finishes before a teardown takes the record away or starts after deviceCore
    // has been set to null.
    AcquireTeardownLock(shell);
    const NTSTATUS status = DispatchCleanup(device, irp);
    ReleaseTeardownLock(shell);
    return status;
}

void AddLinkReference(UsbFdoExtension* ext) {
    ObReferenceObject(ext->functionDevice);
    InterlockedIncrement(&ShellOf(ext)->shellHolds);
    // The count rises last, so a thread that takes this reference back finds the object reference
    // and the shell hold already in place.
    InterlockedIncrement(&ext->linkRefCount);
}

bool DropLinkReference(UsbFdoExtension* ext) {
    LONG count = InterlockedCompareExchange(&ext->linkRefCount, 0, 0);
    while (count > 0) {
        // The exchange succeeds only if the count is unchanged, so it cannot fall below 0. If two
        // callers both read 1, one stores 0, and the other sees 0 and answers false.
        const LONG seen = InterlockedCompareExchange(&ext->linkRefCount, count - 1, count);
        if (seen == count)
            break;
        count = seen;
    }
    if (count <= 0)
        return false;
    PDEVICE_OBJECT fdo = ext->functionDevice;
    // The hold is released while the object reference still keeps the extension, and the shell
    // within it, allocated.
    ReleaseShellHold(ext);
    ObDereferenceObject(fdo); // the extension may go with it
    return true;
}

void DropAllLinkReferences(UsbFdoExtension* ext) {
    PDEVICE_OBJECT fdo = ext->functionDevice;
    ObReferenceObject(fdo); // the extension outlives the loop
    while (DropLinkReference(ext)) {
    }
    ObDereferenceObject(fdo);
}

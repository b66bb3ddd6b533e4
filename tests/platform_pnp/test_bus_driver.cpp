// A tiny function driver that is also a bus driver, built as its own driver image: its device starts by
// forwarding the start down and then creates one child PDO, lists that child in its bus relations,
// answers the child's identifiers and a direct-call interface on it, registers and enables a device
// interface, and owns its stack's power policy (a system sleep first asks for D3 of its own stack with
// PoRequestPowerIrp; a resume passes the system request down first and then asks for D0).
//
// Query-remove is refused while the child holds the direct-call interface.
// Switches (test_log.h): "bus.vetoStop", "bus.vetoRemove", "bus.vetoSleep" refuse those queries;
// "bus.hideChild" leaves the child out of the next bus relations.
#include "tests/platform_pnp/test_driver_kit.h"
#include "tests/platform_pnp/test_ids.h"

#include "platform/kernel/device_interface.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/power.h"
#include "platform/kernel/rtl_string.h"

using namespace pnptest;

namespace {

// Runs two kinds of device object from one driver image: the function device that AddDevice
// creates and the child PDO that the function device creates at its first start. The dispatch
// routines tell them apart by the first ULONG of the device extension and hand the IRP to the Fdo
// or Child handler. The two sides share state: the child's interface counts references in the
// parent's extension, which query-remove reads, and the child's present flag decides which side
// deletes the PDO. For system power the function device holds the system IRP as the context of its
// own D3 or D0 request and lets it go on from that request's callback.
constexpr ULONG kTag = PoolTag("TBus");

struct FdoExtension {
    // Must stay the first member, because IsChild reads it before the type of the extension is
    // known. AddDevice never sets it and relies on IoCreateDevice zeroing the extension.
    ULONG isPdo; // 0
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    // The device AddDevice was called for. PoRequestPowerIrp takes this one, while IRPs are passed
    // down to lower.
    PDEVICE_OBJECT pdo;
    // Null until the first successful start, and null again once ChildPnp has deleted the PDO. The
    // remove path relies on that to avoid deleting it twice.
    PDEVICE_OBJECT child;
    UNICODE_STRING link;
    LONG linkReferences; // references on the child's direct-call interface
};

struct PdoExtension {
    // Must stay the first member, like the field of the same name in FdoExtension.
    ULONG isPdo; // 1
    FdoExtension* parent;
    // While true, the PDO survives its own remove request and the parent deletes it. Once false,
    // the next remove request makes the PDO delete itself.
    bool present; // listed in the bus relations
};

// A pool copy of a string with two nulls (a one-entry multi-string reads the same).
PWSTR PoolString(const char16_t* s) {
    // The length excludes the terminator. A string of 3 characters gets 5 WCHARs, with nulls at
    // indexes 3 and 4.
    const SIZE_T n = RtlUtf16Length(s);
    auto* p = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, (n + 2) * sizeof(WCHAR), kTag));
    if (p != nullptr) {
        std::memcpy(p, s, n * sizeof(WCHAR));
        p[n] = 0;
        p[n + 1] = 0;
    }
    return p;
}

// Builds a list with a single entry, which fits in DEVICE_RELATIONS without extra room. The listed
// device carries a reference that whoever receives the list must drop. If the allocation fails,
// the result is null and no reference is taken.
PDEVICE_RELATIONS OneRelation(PDEVICE_OBJECT device) {
    auto* r =
        static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kTag));
    if (r != nullptr) {
        r->Count = 1;
        r->Objects[0] = device;
        ObReferenceObject(device);
    }
    return r;
}

// The child's driver calls this directly rather than through an IRP, so the count is changed with
// interlocked operations. FdoPnp refuses query-remove while the count is above 0.
void LinkReference(PVOID context) {
    InterlockedIncrement(&static_cast<FdoExtension*>(context)->linkReferences);
}
void LinkDereference(PVOID context) {
    InterlockedDecrement(&static_cast<FdoExtension*>(context)->linkReferences);
}

// ---- the child PDO ----------------------------------------------------------------------------------
NTSTATUS ChildPnp(PDEVICE_OBJECT device, PIRP irp) {
    auto* x = static_cast<PdoExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    LogPnp("child-pdo", irp);
    // Starts from the status already in the IRP, so a request that no case below answers completes
    // with that status unchanged.
    NTSTATUS status = irp->IoStatus.Status;
    switch (s->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        // The PDO is the bottom of its stack and has no hardware work to do for these requests, so
        // it just completes them with success.
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
        // The IRP is completed before the device can be deleted, and the saved status is returned
        // because the IRP may no longer be touched.
        status = Complete(irp, STATUS_SUCCESS);
        if (!x->present) {
            // Cleared so that the parent's remove does not delete this PDO again and a later start
            // can create a new child.
            x->parent->child = nullptr;
            IoDeleteDevice(device);
        }
        return status;
    case IRP_MN_QUERY_ID:
        if (s->Parameters.QueryId.IdType == BusQueryDeviceID ||
            s->Parameters.QueryId.IdType == BusQueryHardwareIDs) {
            PWSTR id = PoolString(kChildDeviceId);
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(id);
            status = id != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        } else if (s->Parameters.QueryId.IdType == BusQueryInstanceID) {
            PWSTR id = PoolString(kChildInstanceId);
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(id);
            status = id != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        }
        break;
    case IRP_MN_QUERY_DEVICE_TEXT:
        if (s->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
            PWSTR text = PoolString(u"Test child device");
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(text);
            status = text != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        }
        break;
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = s->Parameters.DeviceCapabilities.Capabilities;
        caps->SurpriseRemovalOK = 1;
        // The working state maps to D0, and every state from S1 up to shutdown maps to D3. For
        // example, S3 gives D3.
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        for (int i = PowerSystemSleeping1; i < PowerSystemMaximum; ++i)
            caps->DeviceState[i] = PowerDeviceD3;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_BUS_INFORMATION: {
        auto* info = static_cast<PPNP_BUS_INFORMATION>(
            ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), kTag));
        if (info != nullptr) {
            // The GUID of the direct-call interface also serves as the bus type.
            info->BusTypeGuid = kLinkInterface;
            info->LegacyBusType = PNPBus;
            info->BusNumber = 0;
        }
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(info);
        status = info != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        // A PDO answers this relation with itself. Other relation types keep the status they came
        // with.
        if (s->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            PDEVICE_RELATIONS r = OneRelation(device);
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(r);
            status = r != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        }
        break;
    case IRP_MN_QUERY_INTERFACE:
        // Compared by value. For an unknown interface the incoming status stays, so a caller that
        // preset STATUS_NOT_SUPPORTED gets that back.
        if (*s->Parameters.QueryInterface.InterfaceType == kLinkInterface) {
            // Checked before anything is written, because the buffer belongs to the caller and may
            // be too small for an INTERFACE.
            if (s->Parameters.QueryInterface.Size < sizeof(INTERFACE)) {
                status = STATUS_INVALID_PARAMETER;
            } else {
                PINTERFACE i = s->Parameters.QueryInterface.Interface;
                i->Size = sizeof(INTERFACE);
                i->Version = 1;
                i->Context = x->parent;
                i->InterfaceReference = LinkReference;
                i->InterfaceDereference = LinkDereference;
                // The interface is handed out with one reference already taken, so the count goes
                // from 0 to 1 for the first holder. The holder must call InterfaceDereference once
                // for it.
                LinkReference(x->parent);
                status = STATUS_SUCCESS;
            }
        }
        break;
    default:
        break;
    }
    return Complete(irp, status);
}

NTSTATUS ChildPower(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    LogPower("child-pdo", irp);
    NTSTATUS status = irp->IoStatus.Status;
    if (s->MinorFunction == IRP_MN_SET_POWER) {
        // A system power request carries no device state, so it succeeds without recording
        // anything.
        if (s->Parameters.Power.Type == DevicePowerState)
            PoSetPowerState(device, DevicePowerState, s->Parameters.Power.State);
        status = STATUS_SUCCESS;
    } else if (s->MinorFunction == IRP_MN_QUERY_POWER) {
        status = STATUS_SUCCESS;
    } else if (s->MinorFunction == IRP_MN_WAIT_WAKE) {
        status = STATUS_NOT_SUPPORTED;
    }
    // Called while the IRP is still owned here; after Complete it may be gone.
    PoStartNextPowerIrp(irp);
    return Complete(irp, status);
}

// ---- the function device --------------------------------------------------------------------------
NTSTATUS CreateChild(FdoExtension* x) {
    PDEVICE_OBJECT child = nullptr;
    // A PDO needs a name, so the system is asked to generate one. The extension size is that of
    // PdoExtension, not of the parent's.
    NTSTATUS status =
        IoCreateDevice(x->self->DriverObject, sizeof(PdoExtension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                       FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &child);
    if (NT_SUCCESS(status)) {
        auto* c = static_cast<PdoExtension*>(child->DeviceExtension);
        // This value routes the new device's IRPs to ChildPnp and ChildPower.
        c->isPdo = 1;
        c->parent = x;
        c->present = true;
        // The flag has to be cleared by hand for a device created outside DriverEntry, or nothing
        // could attach to it. It goes last, after the extension is filled in.
        child->Flags &= ~DO_DEVICE_INITIALIZING;
        x->child = child;
    }
    return status;
}

NTSTATUS AnswerBusRelations(FdoExtension* x, PIRP irp) {
    // A driver higher in the stack may already have put a list here. Its entries must be kept.
    auto* old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    const ULONG kept = old != nullptr ? old->Count : 0;
    const bool listChild = x->child != nullptr && PnpTestSwitch("bus.hideChild") == 0;
    // Leaving the child out marks it as gone, so its next remove request deletes the PDO.
    if (x->child != nullptr && !listChild)
        static_cast<PdoExtension*>(x->child->DeviceExtension)->present = false;
    // DEVICE_RELATIONS already holds one entry, so there is always a spare slot. With 2 kept
    // entries and the child, 3 are added to the built-in one, which gives 4 slots for 3 devices.
    const SIZE_T bytes = sizeof(DEVICE_RELATIONS) + (kept + (listChild ? 1 : 0)) * sizeof(PDEVICE_OBJECT);
    auto* r = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, kTag));
    if (r == nullptr)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    r->Count = 0;
    // The references held on these devices move over with the pointers, so none are taken again.
    // The old block can be freed once they are copied.
    for (ULONG i = 0; i < kept; ++i)
        r->Objects[r->Count++] = old->Objects[i];
    if (old != nullptr)
        ExFreePool(old);
    if (listChild) {
        // The new entry needs its own reference, which the receiver of the list drops.
        ObReferenceObject(x->child);
        r->Objects[r->Count++] = x->child;
    }
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(r);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(x->lower, irp);
}

NTSTATUS FdoPnp(PDEVICE_OBJECT device, PIRP irp) {
    auto* x = static_cast<FdoExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    LogPnp("bus", irp);
    NTSTATUS status = STATUS_SUCCESS;
    switch (s->MinorFunction) {
    case IRP_MN_START_DEVICE:
        // The lower drivers must have started before this device does its own work. The IRP is
        // then completed here on both success and failure.
        status = ForwardAndWait(x->lower, irp);
        if (NT_SUCCESS(status))
            status = IoSetDeviceInterfaceState(&x->link, TRUE);
        // A start after a stop finds the child still there and does not create a second one.
        if (NT_SUCCESS(status) && x->child == nullptr)
            status = CreateChild(x);
        return Complete(irp, status);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE: {
        const bool stop = s->MinorFunction == IRP_MN_QUERY_STOP_DEVICE;
        // Like a bus whose child holds its link, removal is refused while the reference is out.
        if (PnpTestSwitch(stop ? "bus.vetoStop" : "bus.vetoRemove") != 0 || (!stop && x->linkReferences > 0))
            return Complete(irp, STATUS_UNSUCCESSFUL);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(x->lower, irp);
    }
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        // The interface is turned off before the lower drivers handle the request, so it is not
        // offered on a device that is stopping or gone.
        IoSetDeviceInterfaceState(&x->link, FALSE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(x->lower, irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(x->lower, irp);
    case IRP_MN_REMOVE_DEVICE: {
        IoSetDeviceInterfaceState(&x->link, FALSE); // a second disable after a surprise removal fails quietly
        irp->IoStatus.Status = STATUS_SUCCESS;
        // The request goes down while the device is still attached, because x->lower is needed for
        // it. The status is kept in a local, since x disappears with the device.
        status = PassDown(x->lower, irp);
        // A child that is still here was listed to the end, so its own remove request left the PDO
        // for its parent to delete.
        if (x->child != nullptr)
            IoDeleteDevice(x->child);
        RtlFreeUnicodeString(&x->link);
        // Detaching comes before deletion, and both come after the last use of the extension.
        IoDetachDevice(x->lower);
        IoDeleteDevice(device);
        return status;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (s->Parameters.QueryDeviceRelations.Type == BusRelations)
            return AnswerBusRelations(x, irp);
        return PassDown(x->lower, irp);
    default:
        return PassDown(x->lower, irp);
    }
}

// ---- power policy of the function device ------------------------------------------------------------
void SleepDeviceDone(PDEVICE_OBJECT device, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus) {
    (void)device;
    auto* systemIrp = static_cast<PIRP>(context);
    // The callback's device is the one given to PoRequestPowerIrp, which is the PDO. The function
    // device is found through the current stack location of the held system IRP instead.
    auto* x =
        static_cast<FdoExtension*>(IoGetCurrentIrpStackLocation(systemIrp)->DeviceObject->DeviceExtension);
    // The outcome is logged but does not stop the sleep; the system request goes down in both
    // cases.
    PnpTestLog(NT_SUCCESS(ioStatus->Status) ? "bus: D3 done" : "bus: D3 failed");
    PoStartNextPowerIrp(systemIrp);
    // The location was marked pending in FdoPower, so it is copied to the next one rather than
    // skipped.
    IoCopyCurrentIrpStackLocationToNext(systemIrp);
    PoCallDriver(x->lower, systemIrp);
}

// Finishes the S0 request that WakeLowerDone held back. It takes the status of the D0 request, so
// a failed D0 also fails the resume of this stack.
void WakeDeviceDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus) {
    auto* systemIrp = static_cast<PIRP>(context);
    PnpTestLog("bus: D0 done");
    systemIrp->IoStatus.Status = ioStatus->Status;
    PoStartNextPowerIrp(systemIrp);
    IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
}

NTSTATUS WakeLowerDone(PDEVICE_OBJECT device, PIRP irp, PVOID) {
    auto* x = static_cast<FdoExtension*>(device->DeviceExtension);
    POWER_STATE d0{};
    d0.DeviceState = PowerDeviceD0;
    // Once the request returns STATUS_PENDING, WakeDeviceDone owns the system IRP and may already
    // have completed it inside the call. The IRP is not touched after that, and the return value
    // stops the current completion.
    if (NT_SUCCESS(irp->IoStatus.Status) &&
        PoRequestPowerIrp(x->pdo, IRP_MN_SET_POWER, d0, WakeDeviceDone, irp, nullptr) == STATUS_PENDING)
        return STATUS_MORE_PROCESSING_REQUIRED;
    // Reached when S0 failed below or D0 could not be requested. No callback will run, so
    // completion goes on from here.
    PoStartNextPowerIrp(irp);
    return STATUS_SUCCESS;
}

NTSTATUS FdoPower(PDEVICE_OBJECT device, PIRP irp) {
    auto* x = static_cast<FdoExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    LogPower("bus", irp);
    const bool system = s->Parameters.Power.Type == SystemPowerState;
    // A system query alone can be refused. It is completed here and does not reach the lower
    // drivers.
    if (s->MinorFunction == IRP_MN_QUERY_POWER && system && PnpTestSwitch("bus.vetoSleep") != 0) {
        PoStartNextPowerIrp(irp);
        return Complete(irp, STATUS_UNSUCCESSFUL);
    }
    if (s->MinorFunction == IRP_MN_SET_POWER && system) {
        // Must come before the IRP is handed on, because the callback or the lower drivers may
        // complete it before the call returns.
        IoMarkIrpPending(irp);
        // PowerSystemWorking is S0, so S1 and deeper states take the sleep branch and S0 takes the
        // wake branch.
        if (s->Parameters.Power.State.SystemState > PowerSystemWorking) {
            POWER_STATE d3{};
            d3.DeviceState = PowerDeviceD3;
            const NTSTATUS status =
                PoRequestPowerIrp(x->pdo, IRP_MN_SET_POWER, d3, SleepDeviceDone, irp, nullptr);
            // Without STATUS_PENDING, SleepDeviceDone will not run, so the system IRP is still
            // owned here and has to be completed.
            if (status != STATUS_PENDING) {
                PnpTestLog("bus: D3 not requested");
                PoStartNextPowerIrp(irp);
                Complete(irp, status);
            }
        } else {
            IoCopyCurrentIrpStackLocationToNext(irp);
            // Invoked for success, error and cancel alike, so the held request is always dealt
            // with in WakeLowerDone.
            IoSetCompletionRoutine(irp, WakeLowerDone, nullptr, TRUE, TRUE, TRUE);
            PoCallDriver(x->lower, irp);
        }
        // Returned even when the IRP has already completed, because a location marked pending must
        // report STATUS_PENDING.
        return STATUS_PENDING;
    }
    // The D3 and D0 requests this driver makes enter at the top of the stack and arrive here as
    // well. One S3 therefore brings two calls: first S3, then D3 from inside or after the request.
    if (s->MinorFunction == IRP_MN_SET_POWER)
        PoSetPowerState(device, DevicePowerState, s->Parameters.Power.State);
    PoStartNextPowerIrp(irp);
    // No completion work is needed, so the lower driver reuses this stack location.
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(x->lower, irp);
}

// ---- dispatch ------------------------------------------------------------------------------------
bool IsChild(PDEVICE_OBJECT device) {
    // Valid for both extension types, because each begins with its isPdo field.
    return static_cast<const ULONG*>(device->DeviceExtension)[0] == 1;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    return IsChild(device) ? ChildPnp(device, irp) : FdoPnp(device, irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    return IsChild(device) ? ChildPower(device, irp) : FdoPower(device, irp);
}

NTSTATUS DispatchOpenClose(PDEVICE_OBJECT, PIRP irp) {
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PnpTestLog("bus: AddDevice");
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    UNICODE_STRING link{};
    const NTSTATUS status =
        AddFunctionDevice(driver, pdo, sizeof(FdoExtension), kBusInterface, nullptr, &fdo, &lower, &link);
    // On failure nothing is stored. On success the fields not set here, such as child and
    // linkReferences, start at zero.
    if (NT_SUCCESS(status)) {
        auto* x = static_cast<FdoExtension*>(fdo->DeviceExtension);
        x->self = fdo;
        x->pdo = pdo;
        x->lower = lower;
        // Copies the descriptor and not the characters. The extension now owns the buffer, which
        // the remove request frees.
        x->link = link;
        POWER_STATE d0{};
        d0.DeviceState = PowerDeviceD0;
        PoSetPowerState(fdo, DevicePowerState, d0);
    }
    return status;
}

void DriverUnload(PDRIVER_OBJECT) {
    PnpTestLog("bus: DriverUnload");
}

} // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver,
                                                                       PUNICODE_STRING registryPath) {
    char text[200] = "bus: DriverEntry ";
    const SIZE_T used = std::strlen(text);
    // Length counts bytes, so it is divided to get characters. The prefix takes 17 of the 200
    // bytes, so at most 182 characters of the path fit, and the last null lands at index 199.
    for (SIZE_T i = 0; i < registryPath->Length / sizeof(WCHAR) && used + i + 1 < sizeof text; ++i) {
        text[used + i] = static_cast<char>(registryPath->Buffer[i]);
        text[used + i + 1] = 0;
    }
    PnpTestLog(text);
    // The same routines serve the function device and the child PDO, since both belong to this
    // driver object.
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = DriverUnload;
    return STATUS_SUCCESS;
}

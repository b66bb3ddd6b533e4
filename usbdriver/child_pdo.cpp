// The child device (see child_pdo.h).
//
// Model: usbdriver is the bus driver of one child. Plug and Play asks the child for its identifiers and
// relations, starts and removes it, and wdmdriver (loaded on it by its hardware id) asks it for the
// kernel link and the standard bus interface. Requests the child cannot answer itself go to the top of
// the parent's stack in a request of their own, and their answer is copied back.
//
// IRQL: Plug and Play requests arrive at PASSIVE_LEVEL; the forwarded request completes at any IRQL
// <= DISPATCH_LEVEL.
#include "usbdriver/child_pdo.h"

#include "common/control_interface.h"
#include "platform/kernel/dma.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/rtl_string.h"
#include "usbdriver/fdo_pnp.h"
#include "usbdriver/kernel_link.h"

#include <cstring>

namespace {

inline constexpr const WCHAR* VENDOR_NAME = u"ORVANTIS";
inline constexpr const WCHAR* PRODUCT_NAME = u"VESKA-2";
inline constexpr const WCHAR* HARDWARE_ID_PREFIX = u"ORVANTIS\\VESKA-2_";
inline constexpr UCHAR PNP_LAST_MINOR = 0x18; // the table covers minor functions 0 to 24

ChildPdoExtension* Child(PDEVICE_OBJECT device) {
    return static_cast<ChildPdoExtension*>(device->DeviceExtension);
}

UsbFdoExtension* Parent(ChildPdoExtension* child) {
    return FdoExtension(child->parent);
}

// Completes with status, keeping the request's information.
NTSTATUS Finish(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// ---- identifiers ---------------------------------------------------------------------------------

// The answer as a paged pool copy of text followed by two null characters; null without memory.
PWCHAR CopyId(const WCHAR* text, SIZE_T length) {
    const SIZE_T bytes = (length + 2) * sizeof(WCHAR);
    auto* copy = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, bytes, CHILD_TAG));
    if (copy != nullptr) {
        std::memcpy(copy, text, length * sizeof(WCHAR));
        copy[length] = 0;
        copy[length + 1] = 0;
    }
    return copy;
}

NTSTATUS PdoQueryId(ChildPdoExtension* child, PIRP irp) {
    WCHAR text[CHILD_ID_CHARS] = {};
    NTSTATUS status = STATUS_SUCCESS;
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
        status = RtlStringCchPrintfW(text, CHILD_ID_CHARS, u"%ws\\%ws_%02d", VENDOR_NAME, PRODUCT_NAME,
                                     child->Index);
        break;
    case BusQueryHardwareIDs:
        status = RtlStringCchPrintfW(text, CHILD_ID_CHARS, u"%ws%02d", HARDWARE_ID_PREFIX, child->Index);
        break;
    case BusQueryInstanceID:
        status = RtlStringCchPrintfW(text, CHILD_ID_CHARS, u"%04d", child->Index);
        break;
    default: // compatible ids and the rest
        status = STATUS_NOT_SUPPORTED;
        break;
    }
    if (NT_SUCCESS(status)) {
        PWCHAR copy = CopyId(text, RtlUtf16Length(text));
        if (copy != nullptr)
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(copy);
        else
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    return Finish(irp, status);
}

// ---- relations -----------------------------------------------------------------------------------

NTSTATUS PdoQueryRelations(ChildPdoExtension* child, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation)
        return Finish(irp, irp->IoStatus.Status);
    auto* list =
        static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), CHILD_TAG));
    if (list == nullptr)
        return Finish(irp, STATUS_INSUFFICIENT_RESOURCES);
    if (irp->IoStatus.Information != 0)
        ExFreePool(reinterpret_cast<PVOID>(irp->IoStatus.Information));
    list->Count = 1;
    list->Objects[0] = child->self;
    ObReferenceObject(child->self);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
    return Finish(irp, STATUS_SUCCESS);
}

// ---- forwarding to the parent's stack ------------------------------------------------------------

// Minor functions whose unanswered forward ends the child request with STATUS_UNSUCCESSFUL.
bool FailsWhenUnanswered(UCHAR minor) {
    switch (minor) {
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG:
    case IRP_MN_EJECT:
    case IRP_MN_SET_LOCK:
    case IRP_MN_QUERY_BUS_INFORMATION:
    case IRP_MN_QUERY_LEGACY_BUS_INFORMATION:
        return true;
    default:
        return false;
    }
}

// Runs when the new request completes: its current location is the extra one holding the child
// request (Argument1), the target (Argument2) and the flag (Argument3). <= DISPATCH_LEVEL.
NTSTATUS PdoForwardComplete(PDEVICE_OBJECT, PIRP irp, PVOID) {
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(irp);
    auto* childIrp = static_cast<PIRP>(own->Parameters.Others.Argument1);
    auto* target = static_cast<PDEVICE_OBJECT>(own->Parameters.Others.Argument2);
    const bool failWhenUnanswered = own->Parameters.Others.Argument3 != nullptr;
    ObDereferenceObject(target);
    if (irp->IoStatus.Status != STATUS_NOT_SUPPORTED)
        childIrp->IoStatus.Status = irp->IoStatus.Status;
    else if (failWhenUnanswered)
        childIrp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    childIrp->IoStatus.Information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    IoCompleteRequest(childIrp, IO_NO_INCREMENT);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS PdoForwardToParent(ChildPdoExtension* child, PIRP irp) {
    PDEVICE_OBJECT target = IoGetAttachedDeviceReference(child->parent);
    PIRP forward = IoAllocateIrp(static_cast<CHAR>(target->StackSize + 1), FALSE);
    if (forward == nullptr) {
        ObDereferenceObject(target);
        return Finish(irp, irp->IoStatus.Status);
    }
    PIO_STACK_LOCATION childStack = IoGetCurrentIrpStackLocation(irp);
    // The extra location is this driver's: it keeps the child request, the target and the flag.
    IoSetNextIrpStackLocation(forward);
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(forward);
    own->DeviceObject = child->self;
    own->Parameters.Others.Argument1 = irp;
    own->Parameters.Others.Argument2 = target;
    own->Parameters.Others.Argument3 = FailsWhenUnanswered(childStack->MinorFunction) ? irp : nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(forward);
    std::memcpy(next, childStack, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
    forward->IoStatus.Status = STATUS_NOT_SUPPORTED;
    forward->IoStatus.Information = irp->IoStatus.Information;
    IoSetCompletionRoutine(forward, PdoForwardComplete, nullptr, TRUE, TRUE, TRUE);
    IoMarkIrpPending(irp);
    IoCallDriver(target, forward);
    return STATUS_PENDING;
}

// ---- interfaces ----------------------------------------------------------------------------------

void BusReference(PVOID) {}
void BusDereference(PVOID) {}

BOOLEAN TranslateBusAddress(PVOID, PHYSICAL_ADDRESS, ULONG, PULONG, PPHYSICAL_ADDRESS) {
    return FALSE;
}

PDMA_ADAPTER GetDmaAdapter(PVOID context, PDEVICE_DESCRIPTION, PULONG) {
    auto* self = static_cast<PDEVICE_OBJECT>(context);
    return &Child(self)->dma.adapter;
}

ULONG NoBusData(PVOID, ULONG, PVOID, ULONG, ULONG) {
    return 0;
}

NTSTATUS FillBusInterfaceStandard(ChildPdoExtension* child, PIRP irp) {
    const auto& q = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryInterface;
    if (q.Size < sizeof(BUS_INTERFACE_STANDARD))
        return Finish(irp, STATUS_INVALID_PARAMETER);
    if (q.Interface != nullptr) {
        auto* bus = reinterpret_cast<BUS_INTERFACE_STANDARD*>(q.Interface);
        bus->Size = sizeof(BUS_INTERFACE_STANDARD);
        bus->Version = 1;
        bus->Context = child->self;
        bus->InterfaceReference = BusReference;
        bus->InterfaceDereference = BusDereference;
        bus->TranslateBusAddress = TranslateBusAddress;
        bus->GetDmaAdapter = GetDmaAdapter;
        bus->SetBusData = NoBusData;
        bus->GetBusData = NoBusData;
    }
    return Finish(irp, STATUS_SUCCESS);
}

NTSTATUS PdoQueryInterface(ChildPdoExtension* child, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const GUID* type = stack->Parameters.QueryInterface.InterfaceType;
    if (type != nullptr && *type == GUID_DEVINTERFACE_CONTROL) {
        UsbFdoExtension* parent = Parent(child);
        const NTSTATUS status = parent != nullptr
                                    ? AnswerLinkQuery(parent, child->Index, stack, irp->IoStatus.Status)
                                    : irp->IoStatus.Status;
        return Finish(irp, status);
    }
    if (type != nullptr && *type == GUID_BUS_INTERFACE_STANDARD)
        return FillBusInterfaceStandard(child, irp);
    return PdoForwardToParent(child, irp);
}

} // namespace

NTSTATUS CreateChildPdo(UsbFdoExtension* parent, ULONG index) {
    if (parent->childCount >= FDO_MAX_CHILDREN)
        return STATUS_INSUFFICIENT_RESOURCES;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(parent->driver, sizeof(ChildPdoExtension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                       FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (NT_SUCCESS(status)) {
        ChildPdoExtension* child = Child(device);
        child->IsPdo = 1;
        child->Index = index;
        child->self = device;
        child->parent = parent->functionDevice;
        InitFakeDmaAdapter(&child->dma);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        parent->children[parent->childCount++] = device;
    }
    return status;
}

void DeleteChildPdo(PDEVICE_OBJECT device) {
    CloseFakeDmaAdapter(&Child(device)->dma);
    IoDeleteDevice(device);
}

// The child's drivers are gone: the link references they still hold come back (the audio adapter
// gives its own back when it stops, a bare client never does). The device object stays until the
// parent deletes it. PASSIVE_LEVEL.
NTSTATUS PdoRemoveDevice(ChildPdoExtension* child, PIRP irp) {
    if (UsbFdoExtension* parent = Parent(child))
        DropAllLinkReferences(parent);
    return Finish(irp, STATUS_SUCCESS);
}

NTSTATUS PdoPnp(PDEVICE_OBJECT device, PIRP irp) {
    ChildPdoExtension* child = Child(device);
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor > PNP_LAST_MINOR)
        return Finish(irp, irp->IoStatus.Status);
    switch (minor) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_RESOURCES:
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
    case 0x0E:
    case IRP_MN_SURPRISE_REMOVAL:
        return Finish(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE:
        return PdoRemoveDevice(child, irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        return PdoQueryRelations(child, irp);
    case IRP_MN_QUERY_INTERFACE:
        return PdoQueryInterface(child, irp);
    case IRP_MN_QUERY_ID:
        return PdoQueryId(child, irp);
    case IRP_MN_QUERY_CAPABILITIES:
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG:
    case IRP_MN_EJECT:
    case IRP_MN_SET_LOCK:
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
    case IRP_MN_QUERY_BUS_INFORMATION:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
    case IRP_MN_QUERY_LEGACY_BUS_INFORMATION:
        return PdoForwardToParent(child, irp);
    default: // IRP_MN_QUERY_DEVICE_TEXT
        return Finish(irp, irp->IoStatus.Status);
    }
}

NTSTATUS PdoOtherRequest(PDEVICE_OBJECT, PIRP irp) {
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major == IRP_MJ_SYSTEM_CONTROL)
        return Finish(irp, irp->IoStatus.Status);
    irp->IoStatus.Information = 0;
    return Finish(irp, STATUS_INVALID_DEVICE_REQUEST);
}

// The I/O manager of the kernel platform as drivers see it: driver and device objects, device stacks,
// I/O request packets (IRPs) with their stack locations, sending, completing and cancelling requests,
// and the builders of synchronous requests.
//
// Stack locations. An IRP carries StackCount locations after its head. A new IRP's current location
// lies one past the last (CurrentLocation == StackCount + 1); the sender fills the next location
// (IoGetNextIrpStackLocation) and IoCallDriver moves the current location down by one before it calls
// the target's dispatch routine, so the first driver called owns location StackCount and the lowest
// driver location 1. A completion routine set on the next location belongs to the driver that set it.
//
// Completion. IoCompleteRequest walks up from the current location. At each location it first makes the
// location above current (the completion routine's owner's, so IoGetCurrentIrpStackLocation in a routine
// answers the owner's location; at the top there is none), sets PendingReturned from the location's
// pending flag, then calls the location's completion routine when its invoke flags match:
//   on success  NT_SUCCESS(IoStatus.Status)
//   on error    !NT_SUCCESS(IoStatus.Status) and the IRP is not cancelled
//   on cancel   Irp->Cancel
// A location without a matching routine passes the pending flag up to the next location. A routine
// answering STATUS_MORE_PROCESSING_REQUIRED stops the walk and leaves the IRP to its owner, who may send
// it again, free it, or call IoCompleteRequest again: the walk then resumes at the owner's location. Any
// other answer continues the walk. At the top:
//   - an IRP built by IoBuildDeviceIoControlRequest or IoBuildSynchronousFsdRequest gets its output
//     copied back (buffered control codes, when the status is not an error), its status copied into the
//     caller's status block, the caller's event set, and is freed, also when this happens inside
//     IoCallDriver;
//   - an IRP from IoAllocateIrp must never get there (its owner's routine answers
//     STATUS_MORE_PROCESSING_REQUIRED): the verifier reports it, and the IRP is left to its owner.
//
// Cancel. The I/O manager has one cancel spin lock (IoAcquireCancelSpinLock / IoReleaseCancelSpinLock).
// IoCancelIrp takes it, sets Irp->Cancel, takes the cancel routine out of the IRP and, when there was
// one, calls it with the cancel spin lock still held and the IRQL to return to in Irp->CancelIrql; the
// routine must release the lock with IoReleaseCancelSpinLock(Irp->CancelIrql) and then complete the IRP
// (at once or later). Drivers set and clear the routine with IoSetCancelRoutine, which is an atomic
// exchange, so that exactly one of the cancel path and the completing path gets the routine.
//
// Objects. Device objects carry the object manager's common head: ObReferenceObject and
// ObDereferenceObject (platform/kernel/ob.h) keep one alive after IoDeleteDevice until the last reference
// goes.
//
// IRQL: each routine states it. A call at the wrong level is reported by the verifier.
#pragma once

#include "platform/kernel/interface_header.h"
#include "platform/kernel/io_types.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/ob.h"

#include <atomic>

// ---- major and minor function codes --------------------------------------------------------------
inline constexpr UCHAR IRP_MJ_CREATE = 0x00;
inline constexpr UCHAR IRP_MJ_CLOSE = 0x02;
inline constexpr UCHAR IRP_MJ_READ = 0x03;
inline constexpr UCHAR IRP_MJ_WRITE = 0x04;
inline constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
inline constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
inline constexpr UCHAR IRP_MJ_POWER = 0x16;
inline constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
inline constexpr UCHAR IRP_MJ_PNP = 0x1B;
inline constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

// Plug and Play minor functions (IRP_MJ_PNP).
inline constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
inline constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
inline constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
inline constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
inline constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
inline constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
inline constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
inline constexpr UCHAR IRP_MN_QUERY_DEVICE_RELATIONS = 0x07;
inline constexpr UCHAR IRP_MN_QUERY_INTERFACE = 0x08;
inline constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
inline constexpr UCHAR IRP_MN_QUERY_RESOURCES = 0x0A;
inline constexpr UCHAR IRP_MN_QUERY_RESOURCE_REQUIREMENTS = 0x0B;
inline constexpr UCHAR IRP_MN_QUERY_DEVICE_TEXT = 0x0C;
inline constexpr UCHAR IRP_MN_FILTER_RESOURCE_REQUIREMENTS = 0x0D;
inline constexpr UCHAR IRP_MN_READ_CONFIG = 0x0F;
inline constexpr UCHAR IRP_MN_WRITE_CONFIG = 0x10;
inline constexpr UCHAR IRP_MN_EJECT = 0x11;
inline constexpr UCHAR IRP_MN_SET_LOCK = 0x12;
inline constexpr UCHAR IRP_MN_QUERY_ID = 0x13;
inline constexpr UCHAR IRP_MN_QUERY_PNP_DEVICE_STATE = 0x14;
inline constexpr UCHAR IRP_MN_QUERY_BUS_INFORMATION = 0x15;
inline constexpr UCHAR IRP_MN_DEVICE_USAGE_NOTIFICATION = 0x16;
inline constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;
inline constexpr UCHAR IRP_MN_QUERY_LEGACY_BUS_INFORMATION = 0x18;

// Power minor functions (IRP_MJ_POWER).
inline constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
inline constexpr UCHAR IRP_MN_POWER_SEQUENCE = 0x01;
inline constexpr UCHAR IRP_MN_SET_POWER = 0x02;
inline constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

// ---- records the stack location's parameters name ------------------------------------------------
enum DEVICE_RELATION_TYPE : LONG {
    BusRelations = 0,
    EjectionRelations = 1,
    PowerRelations = 2,
    RemovalRelations = 3,
    TargetDeviceRelation = 4,
    SingleBusRelations = 5,
    TransportRelations = 6,
};

enum BUS_QUERY_ID_TYPE : LONG {
    BusQueryDeviceID = 0,
    BusQueryHardwareIDs = 1,
    BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3,
    BusQueryDeviceSerialNumber = 4,
    BusQueryContainerID = 5,
};

enum DEVICE_TEXT_TYPE : LONG {
    DeviceTextDescription = 0,
    DeviceTextLocationInformation = 1,
};

enum SYSTEM_POWER_STATE : LONG {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1, // S0
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7,
};

enum DEVICE_POWER_STATE : LONG {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5,
};

union POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
};
static_assert(sizeof(POWER_STATE) == 4);

enum POWER_STATE_TYPE : LONG { SystemPowerState = 0, DevicePowerState = 1 };

enum POWER_ACTION : LONG {
    PowerActionNone = 0,
    PowerActionReserved = 1,
    PowerActionSleep = 2,
    PowerActionHibernate = 3,
    PowerActionShutdown = 4,
    PowerActionShutdownReset = 5,
    PowerActionShutdownOff = 6,
    PowerActionWarmEject = 7,
};

// Records answered through Plug and Play requests; the Plug and Play manager's header defines them.
struct DEVICE_CAPABILITIES;
using PDEVICE_CAPABILITIES = DEVICE_CAPABILITIES*;

// ---- status block --------------------------------------------------------------------------------
struct IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;
static_assert(sizeof(IO_STATUS_BLOCK) == 16);

// ---- routine types -------------------------------------------------------------------------------
using DEVICE_TYPE = ULONG;

using PDRIVER_INITIALIZE = NTSTATUS (*)(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
using PDRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp);
using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT driver);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice);
using PDRIVER_STARTIO = void (*)(PDEVICE_OBJECT device, PIRP irp);
using PDRIVER_REINITIALIZE = void (*)(PDRIVER_OBJECT driver, PVOID context, ULONG count);
using PDRIVER_CANCEL = void (*)(PDEVICE_OBJECT device, PIRP irp);
// device is the routine owner's device object (null when the owner is the IRP's allocator).
using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp, PVOID context);

// ---- driver object -------------------------------------------------------------------------------
struct DRIVER_EXTENSION {
    PDRIVER_OBJECT DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count; // times the reinitialization routine ran
    UNICODE_STRING ServiceKeyName;
};
using PDRIVER_EXTENSION = DRIVER_EXTENSION*;

// The platform's bookkeeping of a driver or device object (not for drivers).
struct DRIVER_OBJECT_PLATFORM;
struct DEVOBJ_EXTENSION;
using PDEVOBJ_EXTENSION = DEVOBJ_EXTENSION*;

struct DRIVER_OBJECT {
    SHORT Type;
    USHORT Size;
    PDEVICE_OBJECT DeviceObject; // the driver's device objects, linked by NextDevice
    ULONG Flags;
    UNICODE_STRING DriverName;
    PDRIVER_EXTENSION DriverExtension;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo; // not used by the I/O manager
    PDRIVER_UNLOAD DriverUnload;
    // Every entry is valid: the I/O manager fills them with a routine that completes the request with
    // STATUS_INVALID_DEVICE_REQUEST before the driver's entry runs.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
    DRIVER_OBJECT_PLATFORM* Platform;
};

// ---- device object -------------------------------------------------------------------------------
inline constexpr DEVICE_TYPE FILE_DEVICE_UNKNOWN = 0x22;
inline constexpr DEVICE_TYPE FILE_DEVICE_BUS_EXTENDER = 0x2A;
inline constexpr DEVICE_TYPE FILE_DEVICE_KS = 0x2F;

// Characteristics.
inline constexpr ULONG FILE_AUTOGENERATED_DEVICE_NAME = 0x80;
inline constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x100;

// Flags.
inline constexpr ULONG DO_BUFFERED_IO = 0x4;
inline constexpr ULONG DO_EXCLUSIVE = 0x8;
inline constexpr ULONG DO_DIRECT_IO = 0x10;
inline constexpr ULONG DO_DEVICE_INITIALIZING = 0x80;
inline constexpr ULONG DO_POWER_PAGABLE = 0x2000;
inline constexpr ULONG DO_POWER_INRUSH = 0x4000;

struct DEVICE_OBJECT {
    SHORT Type;
    USHORT Size;
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;     // next device object of the same driver
    PDEVICE_OBJECT AttachedDevice; // the device attached on top of this one, or null
    PIRP CurrentIrp;               // owned by the driver (the I/O manager does not queue requests)
    ULONG Flags;
    ULONG Characteristics;
    PVOID DeviceExtension; // DeviceExtensionSize bytes, zeroed at creation, 16-byte aligned
    DEVICE_TYPE DeviceType;
    CHAR StackSize; // stack locations a request sent to this device needs: 1 + the device below
    ULONG AlignmentRequirement;
    // The platform's part: the device below in the stack, the device's name, and, for a physical
    // device object, its device node (instance path, registry keys) that Plug and Play assigns.
    PDEVOBJ_EXTENSION DeviceObjectExtension;
};

// ---- IRP and stack locations ---------------------------------------------------------------------
// Stack location Control bits.
inline constexpr UCHAR SL_PENDING_RETURNED = 0x01;
inline constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
inline constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
inline constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

// What a create asks for: the access the opener wants (generic or file rights). A create from user
// mode points Parameters.Create.SecurityContext at one.
struct IO_SECURITY_CONTEXT {
    PVOID SecurityQos; // not used here
    PVOID AccessState; // not used here
    ACCESS_MASK DesiredAccess;
    ULONG FullCreateOptions;
};
using PIO_SECURITY_CONTEXT = IO_SECURITY_CONTEXT*;

// The data rights of a file (the specific rights GENERIC_READ and GENERIC_WRITE stand for).
inline constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
inline constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control; // SL_ bits: invoke-on flags of the completion routine, pending returned
    union {
        struct {
            PIO_SECURITY_CONTEXT SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length; // bytes to read
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length; // bytes to write
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer; // METHOD_NEITHER: the caller's input address
        } DeviceIoControl;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            const GUID* InterfaceType;
            USHORT Size;
            USHORT Version;
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            DEVICE_TEXT_TYPE DeviceTextType;
            ULONG LocaleId;
        } QueryDeviceText;
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE Type;
            POWER_STATE State;
            POWER_ACTION ShutdownType;
        } Power;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject; // the device this location was sent to (set by IoCallDriver)
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;
static_assert(sizeof(IO_STACK_LOCATION) == 72);

// The platform's bookkeeping of an IRP (not for drivers).
struct IRP_PLATFORM;

struct IRP {
    SHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        PIRP MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer; // buffered control codes: max(in, out) bytes holding a copy of the input
    } AssociatedIrp;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned; // the completed location's pending flag, while its completion routine runs
    CHAR StackCount;
    CHAR CurrentLocation; // 1..StackCount while a driver owns it; StackCount + 1 at the sender
    BOOLEAN Cancel;       // set by IoCancelIrp; read and written atomically
    KIRQL CancelIrql;     // the IRQL a cancel routine returns to with IoReleaseCancelSpinLock
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    PDRIVER_CANCEL CancelRoutine; // exchanged atomically through IoSetCancelRoutine
    PVOID UserBuffer; // the caller's output buffer (a synchronous request; METHOD_NEITHER; neither I/O)
    union {
        struct {
            PVOID DriverContext[4]; // free for the driver that owns the IRP
            PETHREAD Thread;
            PIO_STACK_LOCATION CurrentStackLocation;
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
    } Tail;
    IRP_PLATFORM* Platform;
    // StackCount IO_STACK_LOCATIONs follow.
};
static_assert(sizeof(IRP) % alignof(IO_STACK_LOCATION) == 0);

// ---- stack location helpers (any IRQL) -----------------------------------------------------------
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
    return irp->Tail.Overlay.CurrentStackLocation;
}
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) {
    return irp->Tail.Overlay.CurrentStackLocation - 1;
}
// Takes the next location as the caller's own (an extra location of an IRP it allocated).
inline void IoSetNextIrpStackLocation(PIRP irp) {
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
}
// Hands the current location to the next driver as it is (pass-down without a completion routine).
inline void IoSkipCurrentIrpStackLocation(PIRP irp) {
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
}
// Copies the current location into the next, without the completion routine and its flags.
inline void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
    PIO_STACK_LOCATION cur = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    std::memcpy(next, cur, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
}
inline void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN onSuccess,
                                   BOOLEAN onError, BOOLEAN onCancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = 0;
    if (onSuccess)
        next->Control |= SL_INVOKE_ON_SUCCESS;
    if (onError)
        next->Control |= SL_INVOKE_ON_ERROR;
    if (onCancel)
        next->Control |= SL_INVOKE_ON_CANCEL;
}
inline void IoMarkIrpPending(PIRP irp) {
    IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
}
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
    return std::atomic_ref<PDRIVER_CANCEL>(irp->CancelRoutine).exchange(routine, std::memory_order_acq_rel);
}

// ---- driver and device objects -------------------------------------------------------------------
// PASSIVE_LEVEL. The extension is zeroed; the new device has StackSize 1 and DO_DEVICE_INITIALIZING set,
// which its driver clears. FILE_AUTOGENERATED_DEVICE_NAME gives an unnamed device a generated name.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG deviceExtensionSize, PUNICODE_STRING deviceName,
                        DEVICE_TYPE deviceType, ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject);
// PASSIVE_LEVEL. Takes the device out of its driver's list and drops the creation reference; the object
// goes when its last reference does. The device must have been detached from the device below.
void IoDeleteDevice(PDEVICE_OBJECT device);
// <= DISPATCH_LEVEL. Attaches source on top of target's stack; returns the previous top (the device
// source now sends to) or null when the target is being deleted. source->StackSize := top + 1.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
// <= DISPATCH_LEVEL. Detaches whatever is attached on top of target.
void IoDetachDevice(PDEVICE_OBJECT target);
// <= DISPATCH_LEVEL. The top of device's stack, with a reference the caller drops with ObDereferenceObject.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device);
// Any IRQL. The platform offers WDM 6.0.
BOOLEAN IoIsWdmVersionAvailable(UCHAR majorVersion, UCHAR minorVersion);
// PASSIVE_LEVEL. Records the routine; the loader runs each recorded routine once after the driver's
// entry returns (platform/sim/io.h: runDriverReinitialization), or never.
void IoRegisterDriverReinitialization(PDRIVER_OBJECT driver, PDRIVER_REINITIALIZE routine, PVOID context);

// ---- IRPs ----------------------------------------------------------------------------------------
// <= DISPATCH_LEVEL. An IRP with stackSize locations from nonpaged pool (tag "Irp "), zeroed, status 0,
// current location at the sender; null when the pool is out. chargeQuota must be FALSE.
PIRP IoAllocateIrp(CHAR stackSize, BOOLEAN chargeQuota);
// <= DISPATCH_LEVEL. Frees an IRP from IoAllocateIrp that no driver holds.
void IoFreeIrp(PIRP irp);
// <= DISPATCH_LEVEL. Makes an IRP from IoAllocateIrp new again for another request, with IoStatus.Status
// := status (no cancel routine may be set).
void IoReuseIrp(PIRP irp, NTSTATUS status);

// <= DISPATCH_LEVEL. Sends the IRP to device: the next location becomes current, its DeviceObject is set,
// and the device's driver's dispatch routine for the location's major function runs; answers its status.
NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp);
inline NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
    return IofCallDriver(device, irp);
}
// <= DISPATCH_LEVEL. Completes the IRP from the current location up (see the top of this file). The
// status must not be STATUS_PENDING and no cancel routine may be set.
void IofCompleteRequest(PIRP irp, CHAR priorityBoost);
inline void IoCompleteRequest(PIRP irp, CHAR priorityBoost) {
    IofCompleteRequest(irp, priorityBoost);
}

// <= DISPATCH_LEVEL. Sets a completion routine on the next location that holds a reference on device
// (so that its driver stays) until the routine has run. STATUS_INSUFFICIENT_RESOURCES when the pool is out
// (no routine is set then).
NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT device, PIRP irp, PIO_COMPLETION_ROUTINE routine,
                                  PVOID context, BOOLEAN onSuccess, BOOLEAN onError, BOOLEAN onCancel);

// <= DISPATCH_LEVEL. See "Cancel" at the top of this file. TRUE when a cancel routine was called.
BOOLEAN IoCancelIrp(PIRP irp);
// <= DISPATCH_LEVEL. Raises to DISPATCH_LEVEL.
void IoAcquireCancelSpinLock(PKIRQL oldIrql);
// DISPATCH_LEVEL, the cancel spin lock held.
void IoReleaseCancelSpinLock(KIRQL oldIrql);

// ---- synchronous requests ------------------------------------------------------------------------
// PASSIVE_LEVEL. A control request for device (internal: IRP_MJ_INTERNAL_DEVICE_CONTROL, else
// IRP_MJ_DEVICE_CONTROL) with device->StackSize locations; the next location holds the code and lengths.
// METHOD_BUFFERED: SystemBuffer holds max(in, out) bytes with a copy of the input; Information bytes go
// back to the output buffer at completion when the status is not an error. METHOD_NEITHER: the input is
// Type3InputBuffer, the output UserBuffer. The direct methods are not offered (null). When the request
// completes, the I/O manager copies its status block to *ioStatus, sets event (when given) and frees
// the IRP. Null when the pool is out.
PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT device, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, PKEVENT event, PIO_STATUS_BLOCK ioStatus);
// PASSIVE_LEVEL. A request of majorFunction for device, completed like the control request above. Only
// IRP_MJ_PNP is offered (buffer, length and startingOffset are not used); null otherwise or when the pool
// is out.
PIRP IoBuildSynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                                  PLARGE_INTEGER startingOffset, PKEVENT event, PIO_STATUS_BLOCK ioStatus);

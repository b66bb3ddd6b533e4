// Dispatch helpers both test driver images use: completing a request, passing it down, and forwarding
// it down and waiting for the lower drivers' answer. PASSIVE_LEVEL for the forward, else any.
#pragma once

#include "platform/kernel/io.h"

namespace pnptest {

inline NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

inline NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

inline NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

inline NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

} // namespace pnptest

#include "platform/kernel/device_interface.h"
#include "platform/kernel/rtl_string.h"

namespace pnptest {

// AddDevice's common part (PASSIVE_LEVEL): a power-pageable function device with a zeroed extension of
// extensionSize bytes, an interface of interfaceClass registered on pdo (with reference, when given),
// attached on pdo's stack and ready (DO_DEVICE_INITIALIZING cleared). On failure nothing is left.
inline NTSTATUS AddFunctionDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, ULONG extensionSize,
                                  const GUID& interfaceClass, PCWSTR reference, PDEVICE_OBJECT* fdo,
                                  PDEVICE_OBJECT* lower, PUNICODE_STRING link) {
    NTSTATUS status = IoCreateDevice(driver, extensionSize, nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, fdo);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING ref;
    RtlInitUnicodeString(&ref, reference);
    status = IoRegisterDeviceInterface(pdo, &interfaceClass, reference != nullptr ? &ref : nullptr, link);
    if (NT_SUCCESS(status)) {
        *lower = IoAttachDeviceToDeviceStack(*fdo, pdo);
        if (*lower == nullptr) {
            RtlFreeUnicodeString(link);
            status = STATUS_DEVICE_REMOVED;
        }
    }
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(*fdo);
        *fdo = nullptr;
        return status;
    }
    (*fdo)->Flags |= DO_POWER_PAGABLE;
    (*fdo)->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

} // namespace pnptest

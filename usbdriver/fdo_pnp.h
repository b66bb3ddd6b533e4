// The function device's shell: driver entry and dispatch routing, add-device, the Plug and Play
// requests of the function device (start, stop, removal, relations, capabilities) and the teardown of
// the device record, plus the driver's own bookkeeping beside UsbFdoExtension.
//
// The device record outlives a teardown while the kernel link is held: the child's driver may still
// call the link (its stream stops send commands) and read the engine through DispatchContext after a
// surprise removal. Teardown then leaves the DeviceCore and StreamEngine records allocated as idle
// shells (no status block, no audio buffer, config.bufferCount 0), and they are freed once no link
// reference remains and the function device has been deleted, whichever comes later. Each link
// reference also holds a reference on the function device object, so that the extension the link's
// Context names stays valid.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"
#include "usbdriver/device_core_record.h"
#include "usbdriver/fdo_extension.h"

// The driver's own part of the function device's extension, after UsbFdoExtension.
struct FdoShell {
    LONG requestsInFlight;  // device control requests inside their dispatch; interlocked
    KEVENT requestsDrained; // notification; set by the request that takes requestsInFlight to 0

    KEVENT teardownLock; // synchronization, signalled while free: teardown against cleanup (passive)

    LONG shellHolds;         // 1 while the function device exists + 1 per link reference; interlocked
    DeviceCore* retiredCore; // the shell a teardown left for the link's holders; freed at shellHolds 0

    HANDLE settingsThread; // the settings thread of the current record, until teardown waits for it
    ULONG settingsClosed;  // 1 once teardown began: no settings thread starts (engine control lock)
};

struct FdoDeviceExtension {
    UsbFdoExtension fdo; // first: FdoExtension() and the request handlers see only this part
    FdoShell shell;
};

inline FdoShell* ShellOf(UsbFdoExtension* ext) {
    return &reinterpret_cast<FdoDeviceExtension*>(ext)->shell;
}

// ---- dispatch (PASSIVE_LEVEL unless stated) ------------------------------------------------------
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice);
// Registered at entry and after each add-device; does nothing.
void DriverReinitialize(PDRIVER_OBJECT driver, PVOID context, ULONG count);
NTSTATUS FdoPnp(PDEVICE_OBJECT device, PIRP irp);
// Device control of the function device, counted as in flight so that a teardown can wait for it.
NTSTATUS FdoDeviceControl(PDEVICE_OBJECT device, PIRP irp);
// Cleanup of the function device, kept apart from a running teardown.
NTSTATUS FdoCleanup(PDEVICE_OBJECT device, PIRP irp);

// Copies the stack location down, sends the request to the lower device and waits for it; answers its
// status. The request is the caller's again afterwards.
NTSTATUS ForwardIrpSynchronously(UsbFdoExtension* ext, PIRP irp);

// Completes the request with status (and information 0 unless kept) and answers status. <= DISPATCH_LEVEL.
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status);

// ---- link references (any IRQL <= DISPATCH_LEVEL) ------------------------------------------------
// One more kernel link reference (an answered query or InterfaceReference).
void AddLinkReference(UsbFdoExtension* ext);
// One reference less when the count is above 0 (InterfaceDereference); the last
// one frees a retired shell of a deleted function device. Answers whether one was given back.
bool DropLinkReference(UsbFdoExtension* ext);
// Every reference still counted (the child's removal: nothing on its stack holds the link any more,
// whether its drivers gave their references back or not).
void DropAllLinkReferences(UsbFdoExtension* ext);

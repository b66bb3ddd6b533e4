// UsbFdoExtension: the extension of usbdriver's function device, the device the USB stack's physical
// device object carries and that clients open through the control interface. The child device's
// extension starts with IsPdo = 1; dispatch routines tell the two apart by that word's lowest bit.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/nt_types.h"
#include "usbdriver/device_core_record.h"
#include "usbdriver/remove_lock.h"

// Plug and Play state of the function device.
enum FdoPnpState : ULONG {
    FDO_STOPPED = 0,
    FDO_STARTED = 1,
    FDO_STOP_PENDING = 2,
    FDO_REMOVE_PENDING = 3,
    FDO_SURPRISE_REMOVED = 4,
    FDO_REMOVED = 5,
};

inline constexpr ULONG FDO_MAX_CHILDREN = 16;
inline constexpr ULONG DEVICE_CAPABILITIES_BYTES = 64; // the capabilities record of the stack below

struct UsbFdoExtension {
    ULONG IsPdo;    // 0 for the function device
    LONG openCount; // open handles; interlocked

    PDEVICE_OBJECT functionDevice;
    PDEVICE_OBJECT lowerDevice;    // top of the stack below: target of every request passed down
    PDEVICE_OBJECT physicalDevice; // the USB device's physical device object
    PDRIVER_OBJECT driver;

    RemoveLock removeLock; // device control, Plug and Play and power hold it while they run

    ULONG pnpState;      // FdoPnpState; written by the Plug and Play thread, read (acquire) by dispatch
    ULONG savedPnpState; // the state before a query-remove

    ULONG devicePowerState; // D numbering of the system
    ULONG systemPowerState; // S numbering of the system

    alignas(8) UCHAR capabilities[DEVICE_CAPABILITIES_BYTES]; // copy answered by the stack below

    PDEVICE_OBJECT children[FDO_MAX_CHILDREN];
    ULONG childCount;

    LONG linkRefCount; // kernel link references; interlocked

    UNICODE_STRING interfaceLinkName; // symbolic link of the registered control interface

    DeviceCore* deviceCore; // while started, else null
};

// The extension of a device object of this driver when it is the function device, else null. Any IRQL.
inline UsbFdoExtension* FdoExtension(PDEVICE_OBJECT device) {
    auto* ext = device != nullptr ? static_cast<UsbFdoExtension*>(device->DeviceExtension) : nullptr;
    return ext != nullptr && (ext->IsPdo & 1u) == 0 ? ext : nullptr;
}

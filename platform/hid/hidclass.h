// The HID class driver as user mode reaches it: its device interface class, and the two requests the
// user-mode HID calls send through an opened collection (platform/win32/hid.h). The driver serves the
// top-level collection of every HID device that Plug and Play gives it (a USB device's HID interface,
// or a virtual device of the simulation); each collection is a device interface of GUID_DEVINTERFACE_HID.
//
// A collection's files:
//   IRP_MJ_CREATE   any access; an open with data access (read or write) takes part in the share
//                   check of the collection's other data opens (STATUS_SHARING_VIOLATION)
//   IRP_MJ_READ     an open with read access: the oldest input report the open has not read (each
//                   open keeps the last 32), the report id first, InputReportByteLength bytes; waits
//                   (cancellably) when none has come
//   IRP_MJ_WRITE    an open with write access: exactly OutputReportByteLength bytes, the report id
//                   (0) first; sent to the device before the request completes
//   IRP_MJ_DEVICE_CONTROL  the two requests below, with any access
#pragma once

#include "platform/kernel/nt_types.h"

#include <cstddef>

// {4D1E55B2-F16F-11CF-88CB-001111000030}
inline constexpr GUID GUID_DEVINTERFACE_HID = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// The HID class's control codes: device type 0x0B, buffered, any access.
inline constexpr ULONG IOCTL_HID_GET_COLLECTION_INFORMATION =
    CTL_CODE(0x0B, 106, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_HID_GET_COLLECTION_DESCRIPTOR =
    CTL_CODE(0x0B, 100, METHOD_BUFFERED, FILE_ANY_ACCESS);

// The answer of IOCTL_HID_GET_COLLECTION_INFORMATION.
struct HID_COLLECTION_INFORMATION {
    ULONG DescriptorSize; // bytes of the collection's preparsed data
    BOOLEAN Polled;       // FALSE: the device sends its input reports itself
    UCHAR Reserved1[1];
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber; // the device's release number
};
static_assert(sizeof(HID_COLLECTION_INFORMATION) == 12);
static_assert(offsetof(HID_COLLECTION_INFORMATION, VendorID) == 6);

// The collection's preparsed data (the answer of IOCTL_HID_GET_COLLECTION_DESCRIPTOR): what the
// driver read from the report descriptor. Report lengths count the report id byte.
struct HID_PREPARSED_COLLECTION {
    ULONG Magic; // kHidPreparsedMagic
    USHORT Usage;
    USHORT UsagePage;
    USHORT InputReportByteLength;
    USHORT OutputReportByteLength;
    USHORT FeatureReportByteLength;
    USHORT NumberLinkCollectionNodes;
    // Main items: a 1-bit field with logical maximum 1 counts as a button, any other as a value; data
    // indices count the fields.
    USHORT NumberInputButtonCaps, NumberInputValueCaps, NumberInputDataIndices;
    USHORT NumberOutputButtonCaps, NumberOutputValueCaps, NumberOutputDataIndices;
    USHORT NumberFeatureButtonCaps, NumberFeatureValueCaps, NumberFeatureDataIndices;
};
static_assert(sizeof(HID_PREPARSED_COLLECTION) == 36);

inline constexpr ULONG kHidPreparsedMagic = 0x50646948; // "HidP"

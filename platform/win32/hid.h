// The HID calls of user mode: the HID device interface class, a collection's attributes and its
// capabilities read from the preparsed data that the HID class driver answers. A collection is opened
// with CreateFile by its device interface path (any access will do for these calls; reading input
// reports needs GENERIC_READ, writing output reports GENERIC_WRITE; platform/hid/hidclass.h tells what
// ReadFile and WriteFile do on it).
#pragma once

#include "platform/win32/win_types.h"

#include <cstddef>

// The interface class of HID collections (GUID_DEVINTERFACE_HID).
void HidD_GetHidGuid(LPGUID hidGuid);

struct HIDD_ATTRIBUTES {
    ULONG Size; // the caller's: sizeof(HIDD_ATTRIBUTES)
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
};
using PHIDD_ATTRIBUTES = HIDD_ATTRIBUTES*;
static_assert(sizeof(HIDD_ATTRIBUTES) == 12);

// The device's ids and release number. FALSE with the last error when the request fails (the handle is
// not an open collection of the calling process, or the device refuses it); Size is left as it is.
BOOLEAN HidD_GetAttributes(HANDLE device, PHIDD_ATTRIBUTES attributes);

// A collection's preparsed data: a block of the calling process that HidD_FreePreparsedData releases.
struct HIDP_PREPARSED_DATA;
using PHIDP_PREPARSED_DATA = HIDP_PREPARSED_DATA*;

BOOLEAN HidD_GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* preparsedData);
// FALSE for a block that is not live preparsed data of the calling process.
BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA preparsedData);

using USAGE = USHORT;

// A collection's capabilities; report lengths count the report id byte, and are what ReadFile and
// WriteFile move.
struct HIDP_CAPS {
    USAGE Usage;
    USAGE UsagePage;
    USHORT InputReportByteLength;
    USHORT OutputReportByteLength;
    USHORT FeatureReportByteLength;
    USHORT Reserved[17];
    USHORT NumberLinkCollectionNodes;
    USHORT NumberInputButtonCaps;
    USHORT NumberInputValueCaps;
    USHORT NumberInputDataIndices;
    USHORT NumberOutputButtonCaps;
    USHORT NumberOutputValueCaps;
    USHORT NumberOutputDataIndices;
    USHORT NumberFeatureButtonCaps;
    USHORT NumberFeatureValueCaps;
    USHORT NumberFeatureDataIndices;
};
using PHIDP_CAPS = HIDP_CAPS*;
static_assert(sizeof(HIDP_CAPS) == 64);
static_assert(offsetof(HIDP_CAPS, InputReportByteLength) == 4);
static_assert(offsetof(HIDP_CAPS, NumberLinkCollectionNodes) == 44);

inline constexpr NTSTATUS HIDP_STATUS_SUCCESS = 0x00110000;
inline constexpr NTSTATUS HIDP_STATUS_INVALID_PREPARSED_DATA = NtStatus(0xC0110001);

// HIDP_STATUS_SUCCESS, or HIDP_STATUS_INVALID_PREPARSED_DATA for a block that is not live preparsed
// data of the calling process (caps is left as it is).
NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA preparsedData, PHIDP_CAPS caps);

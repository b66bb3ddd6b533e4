// The control interface of usbdriver: its device interface class (also the interface type of the
// kernel link) and its one device I/O control code.
#pragma once

#include "platform/kernel/nt_types.h"

// {6B1D4F27-93A0-4C5E-B812-7F3E2D9A0C41}
inline constexpr GUID GUID_DEVINTERFACE_CONTROL = {
    0x6B1D4F27, 0x93A0, 0x4C5E, {0xB8, 0x12, 0x7F, 0x3E, 0x2D, 0x9A, 0x0C, 0x41}};

// Device type 0x2A, function 0xEEE, buffered, any access.
inline constexpr ULONG IOCTL_DEVICE_REQUEST = CTL_CODE(0x2A, 0xEEE, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IOCTL_DEVICE_REQUEST == 0x2A3BB8);

// The ASIO driver's one COM class. Its class id doubles as the interface id of IASIO: a host creates
// the object asking for this id and gets the IASIO part.
#pragma once

#include "platform/com/com_types.h"

// {A47E2C90-15D3-4F8B-86C2-3D9B5E0F71A6}
inline constexpr CLSID CLSID_AsioDirectSound = {
    0xA47E2C90, 0x15D3, 0x4F8B, {0x86, 0xC2, 0x3D, 0x9B, 0x5E, 0x0F, 0x71, 0xA6}};

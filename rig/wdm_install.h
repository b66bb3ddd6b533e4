// The audio adapter as the PC has it installed: usbdriver serves the VESKA-2, and wdmdriver its child
// device, under the service name that usbdriver's unload request (group 1, command 9) names.
#pragma once

#include "platform/sim/pnp.h"
#include "rig/link_client/link_client.h"

namespace rig {

inline constexpr const char* kWdmImage = "libwdmdriver.so";
inline constexpr const char* kWdmService = "VESKA-2_01";

// Registers usbdriver for the VESKA-2 and wdmdriver for its child with the running machine's Plug and
// Play manager (images from the image folder).
inline void RegisterWdmDriver() {
    sim::pnp::registerDriver(linkclient::kUsbDriverService, linkclient::kUsbDriverImage,
                             {linkclient::kDeviceHardwareId}, "", linkclient::kUsbDriverPackage);
    sim::pnp::registerDriver(kWdmService, kWdmImage, {linkclient::kChildHardwareId});
}

} // namespace rig

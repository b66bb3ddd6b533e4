// The seam between the simulated USB bus and a simulated device (device/, test doubles): a device model
// implements sim::UsbDeviceModel and is plugged with sim::usb::plug. The seam itself is the bus's
// (platform/usb/internal/device_model.h); these are its names for device models.
#pragma once

#include "platform/usb/internal/device_model.h"

namespace sim {

using SetupPacket = platform::usb::SetupPacket;
using ControlResult = platform::usb::ControlResult;
using PacketResult = platform::usb::PacketResult;
using UsbDeviceModel = platform::usb::DeviceModel;

} // namespace sim

// Controller-driver discovery: the driver installed for the device of usbdriver's control interface,
// its version as the panel's title text ("VESKA-2 v%d.%d ") and the HID vendor and product ids its
// hardware id names.
#pragma once

#include "panel/app/panel_app.h"

#include <cstdint>

// True with the version text and the ids (0 where the hardware id names none) when an installed
// controller driver was found.
bool findControllerDriver(WCHAR (&versionText)[kPanelTextUnits], std::uint32_t* vendorId,
                          std::uint32_t* productId);

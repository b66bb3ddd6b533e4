// Controller-driver discovery: the driver database's record of the driver installed for the devices of
// a device interface class (the panel asks for usbdriver's control interface). Its version becomes the
// panel's title text ("VESKA-2 v<major>.<minor> ", with a trailing blank) and the device's hardware id
// names the USB vendor and product ids that the HID channel looks for. Window thread; no state.
#pragma once

#include "panel/app/panel_app.h"

#include <cstdint>

// True with the version text and the ids when a device of the class has the maker's controller driver
// ("VESKA-2 Controller driver" by "ORVANTIS" as manufacturer or provider); the last such driver in
// enumeration order wins. The ids become 0 when the driver's device names none (or nothing matched;
// the text is then empty). False, with the ids untouched, when the database has no device of the class.
bool findControllerDriver(const GUID& interfaceClass, WCHAR (&versionText)[kPanelTextUnits],
                          std::uint32_t* vendorId, std::uint32_t* productId);

// The hexadecimal number of at most four digits after the first occurrence of marker in the id ("VID_",
// "PID_"); reading stops at the first character that is no hexadecimal digit. 0 when the marker is
// missing.
std::uint32_t hardwareIdNumber(const WCHAR* hardwareId, const WCHAR* marker);

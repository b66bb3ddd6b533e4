#include "panel/app/controller_discovery.h"

// The panel does not read the driver database yet: it runs with its own title and the HID ids it
// knows.
bool findControllerDriver(WCHAR (&)[kPanelTextUnits], std::uint32_t* vendorId, std::uint32_t* productId) {
    *vendorId = 0;
    *productId = 0;
    return false;
}

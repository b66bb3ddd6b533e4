// The ASIO driver's registration (contract in driver_install.h).
#include "rig/asio_host/driver_install.h"

#include "asiodriver/class_id.h"
#include "platform/com/com_runtime.h"
#include "platform/sim/asio.h"
#include "platform/sim/com.h"

namespace asiohost {

// Registers and removes the driver under one class id: the 38 characters of a braced GUID, without
// the terminating null. Installing writes the class entry before the host list entry that refers
// to it, and uninstalling reverses that order.
std::string DriverClassId() {
    OLECHAR text[39];
    StringFromGUID2(CLSID_AsioDirectSound, text, 39);
    return std::string(text, text + 38);
}

void InstallDriver() {
    sim::com::registerServer(DriverClassId(), kDriverImage, kDriverDescription);
    sim::asio::registerDriver(kDriverListName, DriverClassId(), kDriverDescription);
}

void UninstallDriver() {
    sim::asio::unregisterDriver(kDriverListName);
    sim::com::unregisterServer(DriverClassId());
}

} // namespace asiohost

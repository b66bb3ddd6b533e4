// Devices for the driver database tests: root devices of a test bus whose identifiers the test chooses,
// each driven by a function driver of the test that exposes usbdriver's control interface class, so
// that they are found the way the panel looks for its controller. Each service the test registers runs
// that function driver under its own name, with the driver package the test gives it.
#pragma once

#include "platform/kernel/io.h"
#include "platform/sim/pnp.h"

#include <memory>
#include <string>
#include <vector>

namespace hidtest {

class ControllerDevices {
public:
    ControllerDevices();
    // Takes the devices away (as unplugged) and deletes the bus; call before the machine shuts down.
    ~ControllerDevices();
    ControllerDevices(const ControllerDevices&) = delete;
    ControllerDevices& operator=(const ControllerDevices&) = delete;

    // A service of the test's function driver for these ids, with a package or without one.
    static void registerService(const std::string& service, const std::vector<std::string>& ids,
                                const sim::pnp::DriverPackage* package);

    // A new device with these identifiers, reported to Plug and Play and started; answers its instance
    // path. The device id is the first hardware id, or "TESTBUS\NOIDS" without any.
    std::string add(const std::vector<std::string>& hardwareIds,
                    const std::vector<std::string>& compatibleIds = {});

    struct Device; // a device of the bus (its PDO's extension points at it)

private:
    PDRIVER_OBJECT bus_ = nullptr;
    std::vector<std::unique_ptr<Device>> devices_;
};

} // namespace hidtest

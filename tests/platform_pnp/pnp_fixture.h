// The fixture of the Plug and Play tests: a booted machine whose service table serves the test bus
// image for TEST\BUS_0001 and the child image for TESTCHILD\DEV_01, and a root bus of the test's own
// (a driver object in the test program) whose physical device objects stand for devices a bus reports.
// TearDown unplugs what is still plugged, checks that every device and driver is gone, then lets the
// machine fixture check the pool, handles and verifier.
#pragma once

#include "tests/support/machine_test.h"

#include "platform/kernel/io.h"
#include "platform/sim/pnp.h"

#include <string>
#include <vector>

namespace pnptest {

inline const std::string kBusPath = "TEST\\BUS_0001\\1";
inline const std::string kChildPath = "TESTCHILD\\DEV_01\\0001";

class PnpTest : public veska::test::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A root PDO reported with these hardware ids (the test bus's by default), enumerated and started.
    PDEVICE_OBJECT plug(const std::vector<std::string>& hardwareIds = {"TEST\\BUS_0001"},
                        const std::string& instanceId = "1");
    // The root bus loses its device (surprise removal); its PDO deletes itself at the next remove.
    void unplug();

    // The top of the stack of a device in the tree.
    static PDEVICE_OBJECT top(const std::string& instancePath);
    static sim::pnp::State state(const std::string& instancePath);

    PDRIVER_OBJECT root_ = nullptr;
    PDEVICE_OBJECT rootPdo_ = nullptr; // null once unplugged
};

} // namespace pnptest

// The seam with the simulated USB bus: a device plugged into a root hub port is reported with its
// hardware id, its driver loads and starts on the port's PDO, and unplugging it removes the whole tree.
#include "tests/platform_pnp/pnp_fixture.h"

#include "device/veska_device.h"
#include "platform/sim/usb.h"
#include "tests/platform_pnp/test_log_control.h"

namespace pnptest {
namespace {

using State = sim::pnp::State;

TEST_F(PnpTest, UsbDevicePluggedIntoAPortLoadsItsDriverAndGoesWhenUnplugged) {
    sim::pnp::registerDriver("usbfunction", "libpnp_test_bus.so", {"USB\\VID_9E61&PID_0005"});
    vdev::VeskaDevice device;
    PDEVICE_OBJECT pdo = sim::usb::plug(device, 1);
    ASSERT_NE(pdo, nullptr);
    sim::pnp::reportDevice(pdo, {"USB\\VID_9E61&PID_0005"}, "1");
    EXPECT_EQ(state("USB\\VID_9E61&PID_0005\\1"), State::Started);
    EXPECT_EQ(state(kChildPath), State::Started);

    sim::usb::unplug(1);
    sim::pnp::reportDeviceGone(pdo);
    EXPECT_TRUE(sim::pnp::devices().empty());
    EXPECT_TRUE(sim::pnp::loadedDrivers().empty());
}

} // namespace
} // namespace pnptest

namespace pnptest {
namespace {

// A machine that shuts down with its tree started removes it (children first) and unloads the drivers.
class PnpShutdownTest : public veska::test::MachineTest {
protected:
    vdev::VeskaDevice device_; // outlives the machine
};

TEST_F(PnpShutdownTest, MachineShutdownRemovesTheTreeChildrenFirstAndUnloadsTheDrivers) {
    sim::pnp::setImageDirectory(PNP_TEST_IMAGE_DIR);
    sim::pnp::registerDriver("usbfunction", "libpnp_test_bus.so", {"USB\\VID_9E61&PID_0005"});
    sim::pnp::registerDriver("testchild", "libpnp_test_child.so", {"TESTCHILD\\DEV_01"});
    sim::pnp::reportDevice(sim::usb::plug(device_, 2), {"USB\\VID_9E61&PID_0005"}, "2");
    ASSERT_EQ(sim::pnp::devices().size(), 2u);
    takeLog();
    shutDownMachine();
    EXPECT_EQ(only(takeLog(), {"bus: ", "child: "}),
              (std::vector<std::string>{"child: REMOVE_DEVICE", "child: DriverUnload", "bus: REMOVE_DEVICE",
                                        "bus: DriverUnload"}));
    sim::pnp::setImageDirectory("");
}

} // namespace
} // namespace pnptest

// Device interfaces: names, the enabled list user mode sees, the device an interface opens, arrival and
// removal notifications, and the states a driver may ask for twice.
#include "tests/platform_pnp/pnp_fixture.h"
#include "tests/platform_pnp/test_ids.h"
#include "tests/platform_pnp/test_log_control.h"

#include "platform/kernel/device_interface.h"
#include "platform/kernel/internal/device_interfaces.h"
#include "platform/kernel/rtl_string.h"
#include "platform/sim/io.h"

#include <gmock/gmock.h>

namespace pnptest {
namespace {

using ::testing::ElementsAre;

const std::string kBusInterfacePath = "\\\\?\\TEST#BUS_0001#1#{1a2b3c4d-0001-4e5f-8001-020304050607}";
const std::string kChildInterfacePath =
    "\\\\?\\TESTCHILD#DEV_01#0001#{1a2b3c4d-0002-4e5f-8001-020304050608}\\wave";

std::vector<std::string> Changes() {
    std::vector<std::string> out;
    for (const sim::pnp::InterfaceChange& c : sim::pnp::takeInterfaceChanges())
        out.push_back((c.arrival ? "+" : "-") + c.path);
    return out;
}

TEST_F(PnpTest, EnabledInterfacesAreListedAndOpenTheTopOfTheirStack) {
    plug();
    const std::vector<sim::pnp::Interface> all = sim::pnp::interfaces();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].path, kBusInterfacePath);
    EXPECT_EQ(all[0].interfaceClass, kBusInterface);
    EXPECT_EQ(all[0].device, top(kBusPath));
    EXPECT_TRUE(all[0].enabled);
    EXPECT_EQ(all[1].path, kChildInterfacePath);
    EXPECT_EQ(all[1].device, top(kChildPath));

    const std::vector<sim::pnp::Interface> ofChild = sim::pnp::interfaces(&kChildInterface, true);
    ASSERT_EQ(ofChild.size(), 1u);
    EXPECT_EQ(ofChild[0].path, kChildInterfacePath);

    // Opening by the user path (in any case) or the kernel name reaches the top of the stack, referenced.
    for (const std::u16string& path :
         {std::u16string(u"\\\\?\\test#bus_0001#1#{1A2B3C4D-0001-4E5F-8001-020304050607}"),
          std::u16string(u"\\??\\TEST#BUS_0001#1#{1a2b3c4d-0001-4e5f-8001-020304050607}")}) {
        PDEVICE_OBJECT opened = platform::devif::ReferenceDevice(path);
        EXPECT_EQ(opened, top(kBusPath));
        if (opened != nullptr)
            ObDereferenceObject(opened);
    }
    EXPECT_EQ(platform::devif::ReferenceDevice(u"\\\\?\\TEST#NONE"), nullptr);
}

TEST_F(PnpTest, ArrivalsAndRemovalsAreAnnouncedAndDisabledInterfacesAreNotListed) {
    plug();
    EXPECT_THAT(Changes(), ElementsAre("+" + kBusInterfacePath, "+" + kChildInterfacePath));

    ASSERT_EQ(sim::pnp::queryStop(kBusPath), STATUS_SUCCESS);
    ASSERT_EQ(sim::pnp::stop(kBusPath), STATUS_SUCCESS);
    EXPECT_THAT(Changes(), ElementsAre("-" + kBusInterfacePath));
    const std::vector<sim::pnp::Interface> enabled = sim::pnp::interfaces(nullptr, true);
    ASSERT_EQ(enabled.size(), 1u);
    EXPECT_EQ(enabled[0].path, kChildInterfacePath);
    EXPECT_EQ(
        platform::devif::ReferenceDevice(u"\\\\?\\TEST#BUS_0001#1#{1a2b3c4d-0001-4e5f-8001-020304050607}"),
        nullptr);

    ASSERT_EQ(sim::pnp::start(kBusPath), STATUS_SUCCESS);
    EXPECT_THAT(Changes(), ElementsAre("+" + kBusInterfacePath));

    // A surprise removal: the drivers disable their interfaces (the bus's second disable at removal
    // fails quietly), each removal announced once.
    unplug();
    EXPECT_THAT(Changes(), ElementsAre("-" + kChildInterfacePath, "-" + kBusInterfacePath));
    for (const sim::pnp::Interface& i : sim::pnp::interfaces()) {
        EXPECT_FALSE(i.enabled);
        EXPECT_EQ(i.device, nullptr);
    }
}

TEST_F(PnpTest, InterfaceStateRequestsAnswerAsTheyFind) {
    plug();
    // Registering again finds the same name; the driver frees each copy it gets.
    PDEVICE_OBJECT busPdo = sim::pnp::device(kBusPath)->pdo;
    UNICODE_STRING link{};
    ASSERT_EQ(IoRegisterDeviceInterface(busPdo, &kBusInterface, nullptr, &link), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(link.Buffer, link.Length / 2),
              u"\\??\\TEST#BUS_0001#1#{1a2b3c4d-0001-4e5f-8001-020304050607}");
    EXPECT_EQ(link.Buffer[link.Length / 2], 0);

    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    RtlFreeUnicodeString(&link);

    UNICODE_STRING unknown;
    RtlInitUnicodeString(&unknown, u"\\??\\NO#SUCH#{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);

    // Only a PDO that Plug and Play enumerated has interfaces; not the function device on top of it.
    UNICODE_STRING none{};
    EXPECT_EQ(IoRegisterDeviceInterface(top(kBusPath), &kBusInterface, nullptr, &none),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(none.Buffer, nullptr);

    // Once the device's stack is removed, its interface cannot be enabled.
    ASSERT_EQ(sim::pnp::remove(kBusPath), STATUS_SUCCESS);
    RtlInitUnicodeString(&unknown, u"\\??\\TEST#BUS_0001#1#{1a2b3c4d-0001-4e5f-8001-020304050607}");
    EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_INVALID_DEVICE_STATE);
}

} // namespace
} // namespace pnptest

// Loading drivers by hardware id, the order of the requests that start a device and enumerate its
// child, stop and start (rebalance), and enumeration after IoInvalidateDeviceRelations.
#include "tests/platform_pnp/pnp_fixture.h"
#include "tests/platform_pnp/test_log_control.h"

#include "platform/kernel/pnp.h"
#include "platform/sim/io.h"
#include "platform/sim/registry.h"

#include <gmock/gmock.h>

#include <dlfcn.h>

namespace pnptest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using State = sim::pnp::State;

// Checks the exact order of requests, from the bare PDO to a started child, then the device tree
// that results. An added, missing or moved request fails it, so a change in the manager's start
// sequence has to be repeated in this list.
TEST_F(PnpTest, StartsTheBusThenEnumeratesAndStartsItsChildWithTheSecondImage) {
    plug();
    // SetUp emptied the log, so it holds only what plug caused.
    const std::vector<std::string> log = takeLog();
    // Where a function driver and its PDO log the same request in turn, it is one request going
    // down the stack: "bus: START_DEVICE" is followed by "pdo: START_DEVICE". Entries from a PDO
    // alone come from before its function driver was added.
    EXPECT_THAT(
        log,
        ElementsAreArray(std::vector<std::string>{
            // the bare PDO is identified before any driver loads
            "pdo: QUERY_DEVICE_TEXT", "pdo: QUERY_DEVICE_TEXT", "pdo: QUERY_CAPABILITIES",
            "pdo: QUERY_RESOURCE_REQUIREMENTS", "pdo: QUERY_BUS_INFORMATION",
            "pdo: QUERY_LEGACY_BUS_INFORMATION", "pdo: QUERY_PNP_DEVICE_STATE",
            "pdo: QUERY_DEVICE_RELATIONS 4",
            "bus: DriverEntry \\Registry\\Machine\\System\\CurrentControlSet\\Services\\testbus",
            "bus: AddDevice",
            // the stack: capabilities, resources, start, then its relations
            "bus: QUERY_CAPABILITIES", "pdo: QUERY_CAPABILITIES", "bus: QUERY_RESOURCE_REQUIREMENTS",
            "pdo: QUERY_RESOURCE_REQUIREMENTS", "bus: FILTER_RESOURCE_REQUIREMENTS",
            "pdo: FILTER_RESOURCE_REQUIREMENTS", "bus: START_DEVICE", "pdo: START_DEVICE",
            "bus: QUERY_DEVICE_RELATIONS 0", "pdo: QUERY_DEVICE_RELATIONS 0", "bus: QUERY_PNP_DEVICE_STATE",
            "pdo: QUERY_PNP_DEVICE_STATE", "bus: QUERY_CAPABILITIES", "pdo: QUERY_CAPABILITIES",
            // the child, enumerated from the bus relations
            "child-pdo: QUERY_ID 0", "child-pdo: QUERY_ID 1", "child-pdo: QUERY_ID 2",
            "child-pdo: QUERY_ID 3", "child-pdo: QUERY_DEVICE_TEXT", "child-pdo: QUERY_DEVICE_TEXT",
            "child-pdo: QUERY_CAPABILITIES", "child-pdo: QUERY_RESOURCE_REQUIREMENTS",
            "child-pdo: QUERY_BUS_INFORMATION", "child-pdo: QUERY_LEGACY_BUS_INFORMATION",
            "child-pdo: QUERY_PNP_DEVICE_STATE", "child-pdo: QUERY_DEVICE_RELATIONS 4", "child: DriverEntry",
            "child: AddDevice", "child: QUERY_CAPABILITIES", "child-pdo: QUERY_CAPABILITIES",
            "child: QUERY_RESOURCE_REQUIREMENTS", "child-pdo: QUERY_RESOURCE_REQUIREMENTS",
            "child: FILTER_RESOURCE_REQUIREMENTS", "child-pdo: FILTER_RESOURCE_REQUIREMENTS",
            "child: START_DEVICE", "child-pdo: START_DEVICE", "child: QUERY_INTERFACE",
            "child-pdo: QUERY_INTERFACE", "child: link acquired", "child: QUERY_DEVICE_RELATIONS 0",
            "child-pdo: QUERY_DEVICE_RELATIONS 0", "child: QUERY_PNP_DEVICE_STATE",
            "child-pdo: QUERY_PNP_DEVICE_STATE", "child: QUERY_CAPABILITIES",
            "child-pdo: QUERY_CAPABILITIES"}));

    // The parent comes before its child in this list, so index 0 is the bus and index 1 the child.
    // The size is asserted first because the lines below index into the vector.
    const std::vector<sim::pnp::Device> devices = sim::pnp::devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].instancePath, kBusPath);
    EXPECT_EQ(devices[0].service, "testbus");
    EXPECT_EQ(devices[0].state, State::Started);
    EXPECT_EQ(devices[1].instancePath, kChildPath);
    EXPECT_EQ(devices[1].parent, kBusPath);
    EXPECT_EQ(devices[1].deviceId, "TESTCHILD\\DEV_01");
    EXPECT_THAT(devices[1].hardwareIds, ElementsAre("TESTCHILD\\DEV_01"));
    // The child's stack answers the compatible id query with STATUS_NOT_SUPPORTED, as the next
    // test shows. That leaves the list empty and does not stop the device from starting.
    EXPECT_TRUE(devices[1].compatibleIds.empty());
    EXPECT_EQ(devices[1].description, "Test child device");
    EXPECT_EQ(devices[1].service, "testchild");
    EXPECT_EQ(devices[1].state, State::Started);
    // RootPnp reports PowerDeviceD2 for this sleep state on the bus, so D3 here shows that the
    // child's capabilities come from its own stack and are not copied from its parent.
    EXPECT_EQ(devices[1].capabilities.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
    EXPECT_THAT(sim::pnp::loadedDrivers(), ElementsAre("testbus", "testchild"));

    // The references the bus relations and target relation answers carried were dropped: the child PDO
    // holds its creation reference, the manager's, and its registered interface's.
    EXPECT_EQ(sim::io::referenceCount(devices[1].pdo), 3);
    // Each device got its device node and driver key.
    EXPECT_EQ(sim::io::instancePath(devices[1].pdo), kChildPath);
    EXPECT_EQ(sim::io::instancePath(devices[0].pdo), kBusPath);
    EXPECT_TRUE(
        sim::registry::keyExists("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\testbus"));
}

// Sends single queries to devices that are already started and checks both the answers and the
// statuses for what nobody handles or nobody knows.
TEST_F(PnpTest, QueriesAnswerFromTheStack) {
    plug();
    sim::pnp::QueryAnswer id = sim::pnp::queryId(kChildPath, BusQueryDeviceID);
    EXPECT_EQ(id.status, STATUS_SUCCESS);
    EXPECT_THAT(id.strings, ElementsAre("TESTCHILD\\DEV_01"));
    EXPECT_EQ(sim::pnp::queryId(kChildPath, BusQueryCompatibleIDs).status, STATUS_NOT_SUPPORTED);
    EXPECT_THAT(sim::pnp::queryDeviceText(kChildPath, DeviceTextDescription).strings,
                ElementsAre("Test child device"));
    DEVICE_CAPABILITIES caps{};
    EXPECT_EQ(sim::pnp::queryCapabilities(kBusPath, &caps), STATUS_SUCCESS);
    // This is the value RootPnp writes at the bottom of the stack, seen through the bus driver
    // above it.
    EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD2);
    // The structure was passed in zeroed, so the size was filled in during the query.
    EXPECT_EQ(caps.Size, sizeof(DEVICE_CAPABILITIES));
    // RootPnp has no case for this minor code, so its default branch completes the request with
    // the status it arrived with.
    EXPECT_EQ(sim::pnp::sendPnp(kBusPath, 0x19), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(sim::pnp::queryId("NO\\SUCH\\DEVICE", BusQueryDeviceID).status, STATUS_OBJECT_NAME_NOT_FOUND);
}

// A device no service matches is no failure: it stays Initialized with an empty service name and
// no driver loaded. Registering a service later is followed by an explicit start, which finds the
// driver and goes on to the child.
TEST_F(PnpTest, DeviceWithoutAMatchingServiceWaitsForOne) {
    plug({"TEST\\UNKNOWN"}, "7");
    auto d = sim::pnp::device("TEST\\UNKNOWN\\7");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->state, State::Initialized);
    EXPECT_EQ(d->service, "");
    EXPECT_TRUE(sim::pnp::loadedDrivers().empty());

    // The same bus image under another service name and hardware id. Because the image is the
    // same, it reports the same child, which is why kChildPath is expected to start below.
    sim::pnp::registerDriver("testbus2", "libpnp_test_bus.so", {"TEST\\UNKNOWN"});
    EXPECT_EQ(sim::pnp::start("TEST\\UNKNOWN\\7"), STATUS_SUCCESS);
    EXPECT_EQ(state("TEST\\UNKNOWN\\7"), State::Started);
    EXPECT_EQ(state(kChildPath), State::Started);
}

// A load failure must end in State::Failed with the reason kept in problem, and must leave no
// driver in the loaded list.
TEST_F(PnpTest, ImageThatCannotBeLoadedFailsTheDevice) {
    struct Case {
        const char* image;
        NTSTATUS problem;
    };
    // A file that is not there, and a shared library without DriverEntry (the log library).
    for (const Case& c : {Case{"libno_such_image.so", STATUS_OBJECT_NAME_NOT_FOUND},
                          Case{"../libpnp_test_log.so", NtStatus(0xC000007B)}}) {
        SCOPED_TRACE(c.image);
        // Both rounds use the same service name, and each expects its own status, so the second
        // registration has to replace the first image.
        sim::pnp::registerDriver("broken", c.image, {"TEST\\BROKEN"});
        plug({"TEST\\BROKEN"}, "1");
        auto d = sim::pnp::device("TEST\\BROKEN\\1");
        ASSERT_TRUE(d);
        EXPECT_EQ(d->state, State::Failed);
        EXPECT_EQ(d->problem, c.problem);
        EXPECT_TRUE(sim::pnp::loadedDrivers().empty());
        // Each round must unplug its device: the next plug reuses the same instance path and
        // overwrites rootPdo_, which would lose the earlier PDO.
        unplug();
    }
}

TEST_F(PnpTest, DefaultImageFolderIsThePlatformLibrarysFolder) {
    sim::pnp::setImageDirectory("");
    EXPECT_EQ(sim::pnp::imageDirectory(), std::string(VESKA_IMAGE_DIR));
    // Returns to the folder SetUp chose, where the test drivers are.
    sim::pnp::setImageDirectory(PNP_TEST_IMAGE_DIR);
}

// Walks the stop states by hand: Started, StopPending, back to Started by a cancel, then
// StopPending, Stopped and Started again. The child stays in the tree throughout.
TEST_F(PnpTest, RebalanceStopsAndStartsAgainWithoutASecondChild) {
    plug();
    takeLog();
    EXPECT_EQ(sim::pnp::queryStop(kBusPath), STATUS_SUCCESS);
    EXPECT_EQ(state(kBusPath), State::StopPending);
    EXPECT_EQ(sim::pnp::cancelStop(kBusPath), STATUS_SUCCESS);
    EXPECT_EQ(state(kBusPath), State::Started);
    // The cancel ended the first query, so the stop needs a new one.
    EXPECT_EQ(sim::pnp::queryStop(kBusPath), STATUS_SUCCESS);
    EXPECT_EQ(sim::pnp::stop(kBusPath), STATUS_SUCCESS);
    EXPECT_EQ(state(kBusPath), State::Stopped);
    EXPECT_EQ(sim::pnp::start(kBusPath), STATUS_SUCCESS);
    EXPECT_EQ(state(kBusPath), State::Started);
    // After STOP_DEVICE the bus gets the resource and start requests again but no DriverEntry or
    // AddDevice: the driver and its device object survive a stop.
    EXPECT_THAT(only(takeLog(), {"bus: "}),
                ElementsAreArray(std::vector<std::string>{
                    "bus: QUERY_STOP_DEVICE", "bus: CANCEL_STOP_DEVICE", "bus: QUERY_STOP_DEVICE",
                    "bus: STOP_DEVICE", "bus: QUERY_CAPABILITIES", "bus: QUERY_RESOURCE_REQUIREMENTS",
                    "bus: FILTER_RESOURCE_REQUIREMENTS", "bus: START_DEVICE", "bus: QUERY_DEVICE_RELATIONS 0",
                    "bus: QUERY_PNP_DEVICE_STATE", "bus: QUERY_CAPABILITIES"}));
    // The restart asks for bus relations again and the bus lists the same child, which must be
    // matched to the existing device and not added as a third.
    EXPECT_EQ(sim::pnp::devices().size(), 2u);
    EXPECT_EQ(state(kChildPath), State::Started);
}

// A refused query must be followed by a cancel to the same stack, including the driver that
// refused, and must not reach STOP_DEVICE. The second attempt shows that the refusal left nothing
// behind that blocks a later rebalance.
TEST_F(PnpTest, RebalanceRefusedByTheDriverIsCancelled) {
    plug();
    takeLog();
    setSwitch("bus.vetoStop", 1);
    EXPECT_EQ(sim::pnp::rebalance(kBusPath), STATUS_UNSUCCESSFUL);
    EXPECT_THAT(only(takeLog(), {"bus: "}), ElementsAre("bus: QUERY_STOP_DEVICE", "bus: CANCEL_STOP_DEVICE"));
    EXPECT_EQ(state(kBusPath), State::Started);
    setSwitch("bus.vetoStop", 0);
    EXPECT_EQ(sim::pnp::rebalance(kBusPath), STATUS_SUCCESS);
    EXPECT_EQ(state(kBusPath), State::Started);
}

// A child missing from a new bus relations answer is treated as surprise-removed, then removed at
// once because no file is open on it.
TEST_F(PnpTest, InvalidatedRelationsRemoveAChildTheBusNoLongerLists) {
    plug();
    PDEVICE_OBJECT childPdo = sim::pnp::device(kChildPath)->pdo;
    // The first test counts three references on this PDO after plug, so this makes four. Without
    // it the pointer could not be used once the bus deletes the device, and the count below could
    // not be read.
    ObReferenceObject(childPdo); // to watch it go
    takeLog();
    setSwitch("bus.hideChild", 1);
    // The call only asks for a new enumeration; waitIdle lets that work finish before the log and
    // the tree are read.
    IoInvalidateDeviceRelations(rootPdo_, BusRelations);
    sim::pnp::waitIdle();
    EXPECT_THAT(takeLog(), ElementsAreArray(std::vector<std::string>{
                               "bus: QUERY_DEVICE_RELATIONS 0", "pdo: QUERY_DEVICE_RELATIONS 0",
                               "child: SURPRISE_REMOVAL", "child-pdo: SURPRISE_REMOVAL",
                               "child: REMOVE_DEVICE", "child-pdo: REMOVE_DEVICE", "child: DriverUnload"}));
    EXPECT_FALSE(sim::pnp::device(kChildPath));
    EXPECT_THAT(sim::pnp::loadedDrivers(), ElementsAre("testbus"));
    EXPECT_EQ(sim::io::referenceCount(childPdo), 1); // deleted by its bus; only ours is left
    // Gives up the last reference, so the object does not outlive the test.
    ObDereferenceObject(childPdo);
}

} // namespace
} // namespace pnptest

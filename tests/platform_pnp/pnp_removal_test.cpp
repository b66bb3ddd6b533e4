// Removal: query-remove refused while the child holds the bus's interface and cancelled on every stack
// that was asked, removal children first, surprise removal followed by removal once the files processes
// opened are closed, and the unload of drivers whose last device object went.
#include "tests/platform_pnp/pnp_fixture.h"
#include "tests/platform_pnp/test_log_control.h"

#include "platform/kernel/ob.h"
#include "platform/sim/io.h"
#include "platform/sim/process.h"

#include <gmock/gmock.h>

namespace pnptest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;
using State = sim::pnp::State;

TEST_F(PnpTest, QueryRemoveIsRefusedWhileTheChildHoldsTheLinkAndCancelledEverywhere) {
    plug();
    takeLog();
    // The child is asked first and agrees; the bus refuses; both hear of the veto, the bus first.
    EXPECT_EQ(sim::pnp::disable(kBusPath), STATUS_UNSUCCESSFUL);
    EXPECT_THAT(only(takeLog(), {"bus: ", "child: "}),
                ElementsAre("child: QUERY_REMOVE_DEVICE", "bus: QUERY_REMOVE_DEVICE",
                            "bus: CANCEL_REMOVE_DEVICE", "child: CANCEL_REMOVE_DEVICE"));
    EXPECT_EQ(state(kBusPath), State::Started);
    EXPECT_EQ(state(kChildPath), State::Started);

    // Removing the child's stack first gives the link back; then the bus may go.
    EXPECT_EQ(sim::pnp::disable(kChildPath), STATUS_SUCCESS);
    EXPECT_THAT(takeLog(),
                ElementsAre("child: QUERY_REMOVE_DEVICE", "child-pdo: QUERY_REMOVE_DEVICE",
                            "child: REMOVE_DEVICE", "child-pdo: REMOVE_DEVICE", "child: DriverUnload"));
    EXPECT_EQ(state(kChildPath), State::Removed);
    EXPECT_THAT(sim::pnp::loadedDrivers(), ElementsAre("testbus"));

    // A removed child's PDO gets its last remove with its parent's stack, before the parent.
    EXPECT_EQ(sim::pnp::disable(kBusPath), STATUS_SUCCESS);
    EXPECT_THAT(only(takeLog(), {"bus: ", "child-pdo: "}),
                ElementsAre("bus: QUERY_REMOVE_DEVICE", "child-pdo: REMOVE_DEVICE", "bus: REMOVE_DEVICE",
                            "bus: DriverUnload"));
    EXPECT_EQ(state(kBusPath), State::Removed);
    EXPECT_FALSE(sim::pnp::device(kChildPath));
    EXPECT_TRUE(sim::pnp::loadedDrivers().empty());

    // Started again (enabled), the device loads its driver and its child again.
    EXPECT_EQ(sim::pnp::start(kBusPath), STATUS_SUCCESS);
    EXPECT_EQ(state(kChildPath), State::Started);
    EXPECT_THAT(sim::pnp::loadedDrivers(), ElementsAre("testbus", "testchild"));
}

TEST_F(PnpTest, SingleQueryRemoveAndCancelRestoreTheState) {
    plug();
    EXPECT_EQ(sim::pnp::queryRemove(kChildPath), STATUS_SUCCESS);
    EXPECT_EQ(state(kChildPath), State::RemovePending);
    EXPECT_EQ(sim::pnp::cancelRemove(kChildPath), STATUS_SUCCESS);
    EXPECT_EQ(state(kChildPath), State::Started);
}

TEST_F(PnpTest, RemoveGoesChildrenFirst) {
    plug();
    takeLog();
    EXPECT_EQ(sim::pnp::remove(kBusPath), STATUS_SUCCESS);
    EXPECT_THAT(takeLog(),
                ElementsAre("child: REMOVE_DEVICE", "child-pdo: REMOVE_DEVICE", "child: DriverUnload",
                            "bus: REMOVE_DEVICE", "pdo: REMOVE_DEVICE", "bus: DriverUnload"));
    EXPECT_EQ(sim::pnp::devices().size(), 1u);
}

// Plug and Play counts the files processes opened on a device: a surprise-removed device is removed once
// the last one is closed, whoever opened them, and its driver sees every close before it unloads.
TEST_F(PnpTest, SurpriseRemovalChildrenFirstThenRemoveWhenTheLastFileCloses) {
    plug();
    PDEVICE_OBJECT childTop = top(kChildPath);
    PEPROCESS panel = sim::process::create("panel");
    PEPROCESS host = sim::process::create("host");
    HANDLE panelFile = nullptr, hostFile = nullptr;
    ASSERT_EQ(sim::process::openDevice(panel, childTop, &panelFile), STATUS_SUCCESS);
    ASSERT_EQ(sim::process::openDevice(host, childTop, &hostFile), STATUS_SUCCESS);
    sim::pnp::waitIdle();
    EXPECT_EQ(sim::pnp::device(kChildPath)->openHandles, 2);
    takeLog();

    unplug();
    EXPECT_THAT(takeLog(), ElementsAre("child: SURPRISE_REMOVAL", "child-pdo: SURPRISE_REMOVAL",
                                       "bus: SURPRISE_REMOVAL", "pdo: SURPRISE_REMOVAL"));
    EXPECT_EQ(state(kChildPath), State::SurpriseRemoved);
    EXPECT_EQ(state(kBusPath), State::SurpriseRemoved);

    EXPECT_EQ(sim::process::closeHandle(panel, panelFile), STATUS_SUCCESS);
    sim::pnp::waitIdle();
    EXPECT_THAT(takeLog(), ElementsAre("child: CLEANUP", "child: CLOSE"));
    sim::process::exitProcess(host); // its exit closes its file
    sim::pnp::waitIdle();
    EXPECT_THAT(takeLog(), ElementsAre("child: CLEANUP", "child: CLOSE", "child: REMOVE_DEVICE",
                                       "child-pdo: REMOVE_DEVICE", "child: DriverUnload",
                                       "bus: REMOVE_DEVICE", "pdo: REMOVE_DEVICE", "bus: DriverUnload"));
    EXPECT_TRUE(sim::pnp::devices().empty());
    sim::process::exitProcess(panel);
}

// A driver's image outlives its deleted device objects while anything still references one.
TEST_F(PnpTest, AnImageStaysWhileItsDeletedDeviceIsReferenced) {
    plug();
    PDEVICE_OBJECT childTop = top(kChildPath);
    ObReferenceObject(childTop);
    takeLog();
    EXPECT_EQ(sim::pnp::remove(kBusPath), STATUS_SUCCESS);
    EXPECT_THAT(takeLog(), ElementsAre("child: REMOVE_DEVICE", "child-pdo: REMOVE_DEVICE",
                                       "bus: REMOVE_DEVICE", "pdo: REMOVE_DEVICE", "bus: DriverUnload"));
    EXPECT_THAT(sim::pnp::loadedDrivers(), Contains("testchild"));
    // Its code is still there for the object's last users (the dispatch table is the image's).
    EXPECT_NE(childTop->DriverObject->MajorFunction[IRP_MJ_CREATE], nullptr);
    ObDereferenceObject(childTop);
    sim::pnp::waitIdle();
    EXPECT_THAT(takeLog(), ElementsAre("child: DriverUnload"));
    EXPECT_THAT(sim::pnp::loadedDrivers(), Not(Contains("testchild")));
}

TEST_F(PnpTest, SurpriseRemovalWithoutHandlesRemovesAtOnceAndOnlyOnce) {
    plug();
    takeLog();
    EXPECT_EQ(sim::pnp::surpriseRemove(kChildPath), STATUS_SUCCESS);
    EXPECT_THAT(takeLog(),
                ElementsAre("child: SURPRISE_REMOVAL", "child-pdo: SURPRISE_REMOVAL", "child: REMOVE_DEVICE",
                            "child-pdo: REMOVE_DEVICE", "child: DriverUnload"));
    EXPECT_FALSE(sim::pnp::device(kChildPath));
    // The bus's device is untouched; unplugging it later removes it alone.
    EXPECT_EQ(state(kBusPath), State::Started);
    unplug();
    EXPECT_THAT(takeLog(), ElementsAre("bus: SURPRISE_REMOVAL", "pdo: SURPRISE_REMOVAL", "bus: REMOVE_DEVICE",
                                       "pdo: REMOVE_DEVICE", "bus: DriverUnload"));
}

TEST_F(PnpTest, OperationsOnUnknownDevicesAndWrongStates) {
    plug();
    EXPECT_EQ(sim::pnp::stop("NO\\SUCH\\1"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(sim::pnp::remove(kChildPath), STATUS_SUCCESS);
    EXPECT_EQ(sim::pnp::queryStop(kChildPath), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(sim::pnp::queryBusRelations(kChildPath), STATUS_INVALID_DEVICE_STATE);
}

} // namespace
} // namespace pnptest

// Removal: query-remove refused while the child holds the bus's interface and cancelled on every stack
// that was asked, removal children first, surprise removal followed by removal once handles close, and
// the unload of drivers whose last device went.
#include "tests/platform_pnp/pnp_fixture.h"
#include "tests/platform_pnp/test_log_control.h"

#include "platform/sim/io.h"

#include <gmock/gmock.h>

namespace pnptest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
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

TEST_F(PnpTest, SurpriseRemovalChildrenFirstThenRemoveWhenTheLastHandleCloses) {
    plug();
    PDEVICE_OBJECT childTop = top(kChildPath);
    sim::pnp::deviceOpened(childTop);
    sim::pnp::deviceOpened(childTop);
    EXPECT_EQ(sim::pnp::device(kChildPath)->openHandles, 2);
    takeLog();

    unplug();
    EXPECT_THAT(takeLog(), ElementsAre("child: SURPRISE_REMOVAL", "child-pdo: SURPRISE_REMOVAL",
                                       "bus: SURPRISE_REMOVAL", "pdo: SURPRISE_REMOVAL"));
    EXPECT_EQ(state(kChildPath), State::SurpriseRemoved);
    EXPECT_EQ(state(kBusPath), State::SurpriseRemoved);

    sim::pnp::deviceClosed(childTop);
    EXPECT_TRUE(takeLog().empty());
    sim::pnp::deviceClosed(childTop);
    EXPECT_THAT(takeLog(),
                ElementsAre("child: REMOVE_DEVICE", "child-pdo: REMOVE_DEVICE", "child: DriverUnload",
                            "bus: REMOVE_DEVICE", "pdo: REMOVE_DEVICE", "bus: DriverUnload"));
    EXPECT_TRUE(sim::pnp::devices().empty());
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

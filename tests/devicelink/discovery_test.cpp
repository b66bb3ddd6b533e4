// CDriverLink's discovery and selection: none, one and several devices, the identity check that
// rejects an interface, the eight-slot table, repeated opens, device numbering and closing.
#include "tests/devicelink/link_fixture.h"

#include "platform/sim/program.h"

#include <gmock/gmock.h>

namespace linktest {
namespace {

using ::testing::ElementsAre;

TEST_F(LinkTest, ResetZeroesEveryField) {
    std::memset(&link_, 0x5A, sizeof link_);
    EXPECT_EQ(link_.reset(), &link_);
    for (HANDLE h : link_.handles)
        EXPECT_EQ(h, nullptr);
    EXPECT_EQ(link_.count, 0);
    EXPECT_EQ(link_.current, 0);
    EXPECT_EQ(link_.refcount, 0u);
}

TEST_F(LinkTest, OpenWithNoDeviceAnswersZeroAndStaysClosed) {
    devices().add({0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}}); // an interface of another class
    EXPECT_EQ(link_.open(), 0);
    EXPECT_EQ(link_.count, 0);
    EXPECT_EQ(link_.current, 0);
    EXPECT_TRUE(devices().seen(0).empty());
    EXPECT_EQ(sim::program::live().deviceInfoSets, 0u);
    EXPECT_EQ(sim::process::handleCount(process_), 0u);
}

TEST_F(LinkTest, OneAndTwoDevicesAreRetainedInDiscoveryOrderAndDeviceZeroIsTheLast) {
    addDevices(1);
    EXPECT_EQ(link_.open(), 1);
    EXPECT_EQ(link_.current, 1); // past the last retained slot until a select
    link_.select(0);
    EXPECT_EQ(link_.current, 0);
    link_.closeAll();

    addDevices(1);
    EXPECT_EQ(link_.open(), 2);
    EXPECT_EQ(link_.count, 2);
    EXPECT_NE(link_.handles[0], nullptr);
    EXPECT_NE(link_.handles[1], nullptr);
    // The identity request went to each with the probe values.
    for (int d = 0; d < 2; ++d) {
        const auto sent = requests(d);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().group, REQ_GROUP_DEVICE);
        EXPECT_EQ(sent.back().command, REQ_CHECK_INTERFACE);
        EXPECT_EQ(RequestU32(sent.back(), 0x0C), 0xFFu);
        EXPECT_EQ(RequestU32(sent.back(), 0x10), 0xFFu);
    }
    // Device 0 is the interface opened last.
    devices().clearSeen(0);
    devices().clearSeen(1);
    link_.select(0);
    EXPECT_EQ(link_.getBufferSize(), 0u);
    EXPECT_EQ(requests(1).size(), 1u);
    EXPECT_TRUE(requests(0).empty());
    EXPECT_EQ(sim::program::live().deviceInfoSets, 0u);
}

TEST_F(LinkTest, TheIdentityCheckRejectsOtherPairsAndFailuresAndTheNextInterfaceTakesTheSlot) {
    addDevices(1);
    devices().add(GUID_DEVINTERFACE_CONTROL, fakedev::IdentityAnswer(2, 0)); // another version
    devices().add(GUID_DEVINTERFACE_CONTROL, fakedev::IdentityAnswer(1, 1));
    devices().add(GUID_DEVINTERFACE_CONTROL, [](std::uint8_t*, ULONG, ULONG, ULONG_PTR*) {
        return STATUS_INVALID_DEVICE_REQUEST; // not started
    });
    addDevices(1);
    EXPECT_EQ(link_.open(), 2);
    for (int rejected : {1, 2, 3})
        EXPECT_THAT(devices().majors(rejected),
                    ElementsAre(IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_CLOSE))
            << rejected;
    EXPECT_NE(link_.handles[0], nullptr);
    EXPECT_NE(link_.handles[1], nullptr);
    EXPECT_EQ(link_.handles[2], nullptr); // the last rejected handle is not left in the table
    link_.select(0);
    devices().clearSeen(4);
    link_.getBufferSize();
    EXPECT_EQ(requests(4).size(), 1u); // slot 1 holds the fifth interface
    EXPECT_EQ(sim::process::handleCount(process_), 2u);
}

TEST_F(LinkTest, AnInterfaceThatCannotBeOpenedIsSkipped) {
    addDevices(2);
    devices().setCreateStatus(0, STATUS_ACCESS_DENIED);
    EXPECT_EQ(link_.open(), 1);
    EXPECT_TRUE(requests(0).empty());
    EXPECT_EQ(link_.handles[1], nullptr);
}

TEST_F(LinkTest, RejectedLastInterfaceLeavesItsSlotNull) {
    addDevices(1);
    devices().add(GUID_DEVINTERFACE_CONTROL, fakedev::IdentityAnswer(0, 0));
    EXPECT_EQ(link_.open(), 1);
    EXPECT_EQ(link_.handles[1], nullptr);
    // A request on the slot past the retained ones reaches no device.
    EXPECT_EQ(link_.current, 1);
    EXPECT_FALSE(link_.setSampleRate(48000));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(requests(1).size(), 1u); // only the identity request
}

// The table has eight slots: discovery stops opening once eight are retained.
TEST_F(LinkTest, DiscoveryStopsAtEightInterfaces) {
    addDevices(10);
    EXPECT_EQ(link_.open(), CDriverLink::kMaxInterfaces);
    for (int d = 0; d < 8; ++d)
        EXPECT_EQ(creates(d), 1) << d;
    EXPECT_EQ(creates(8), 0);
    EXPECT_EQ(creates(9), 0);
    EXPECT_EQ(sim::process::handleCount(process_), 8u);
    // Before a select the selected slot lies past the table: requests answer failure, touching nothing.
    EXPECT_EQ(link_.current, 8);
    EXPECT_FALSE(link_.setSampleRate(44100));
    EXPECT_FALSE(link_.registerNotifyEvent(nullptr, REQ_SET_PANEL_EVENT));
    EXPECT_EQ(link_.getBufferSize(), 0u);
    link_.select(7);
    EXPECT_EQ(link_.current, 0);
}

TEST_F(LinkTest, ASecondOpenAnswersTheCountAndOpensNothing) {
    addDevices(1);
    EXPECT_EQ(link_.open(), 1);
    addDevices(1); // appears later: seen only after closeAll and a new open
    EXPECT_EQ(link_.open(), 1);
    EXPECT_EQ(creates(0), 1);
    EXPECT_EQ(creates(1), 0);
    link_.closeAll();
    EXPECT_EQ(link_.open(), 2);
}

TEST_F(LinkTest, DeviceNumbersCountFromTheLastSlot) {
    addDevices(3);
    ASSERT_EQ(link_.open(), 3);
    const struct {
        int device;
        int slot;
        int selected;
    } table[] = {{0, 2, 0}, {1, 1, 1}, {2, 0, 2}, {5, 2, 0}, {3, 2, 0}, {-1, 2, 0}};
    for (const auto& row : table) {
        link_.select(row.device);
        EXPECT_EQ(link_.current, row.slot) << row.device;
        EXPECT_EQ(link_.selectedDevice(), row.selected) << row.device;
    }
    link_.closeAll();
    link_.select(0);
    EXPECT_EQ(link_.current, 0);
}

TEST_F(LinkTest, CloseAllClosesEveryRetainedInterfaceAndIsHarmlessWhenClosed) {
    addDevices(3);
    ASSERT_EQ(link_.open(), 3);
    link_.select(1);
    link_.closeAll();
    EXPECT_EQ(link_.count, 0);
    EXPECT_EQ(link_.current, 0);
    for (HANDLE h : link_.handles)
        EXPECT_EQ(h, nullptr);
    for (int d = 0; d < 3; ++d)
        EXPECT_THAT(devices().majors(d),
                    ElementsAre(IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_CLOSE));
    EXPECT_EQ(sim::process::handleCount(process_), 0u);
    link_.closeAll();
    EXPECT_EQ(link_.count, 0);
    EXPECT_EQ(link_.open(), 3);
}

TEST_F(LinkTest, DiscoverTakesTheClassAndTheExpectedPair) {
    constexpr GUID kOther = {0xA, 0xB, 0xC, {1, 2, 3, 4, 5, 6, 7, 8}};
    devices().add(kOther, fakedev::IdentityAnswer(3, 7));
    devices().add(kOther, fakedev::IdentityAnswer(1, 0));
    EXPECT_EQ(link_.discover(kOther, 3, 7), 1);
    EXPECT_EQ(link_.checkInterface(3, 7), FALSE); // current points past the retained slot
    link_.select(0);
    EXPECT_EQ(link_.checkInterface(3, 7), TRUE);
    EXPECT_EQ(link_.checkInterface(1, 0), FALSE);
}

} // namespace
} // namespace linktest

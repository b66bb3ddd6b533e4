// Power of the adapter device under Port Class: a device request to a lower-powered state reaches
// the miniport's IPowerNotify before the bus, one to a higher-powered state reaches the bus first; a
// system sleep and resume become device requests of the stack in that order. The same holds when the
// power manager delivers from its own thread.
#include "tests/platform_portcls/portcls_fixture.h"

#include "platform/sim/power.h"

#include <gmock/gmock.h>

namespace pctest {
namespace {

using ::testing::ElementsAre;

class AdapterPowerTest : public PortClsTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        PortClsTest::SetUp();
        sim::power::setDeferredDelivery(GetParam());
        plug();
        takeEvents();
    }

    static NTSTATUS SetDevice(DEVICE_POWER_STATE state) {
        const NTSTATUS status = sim::power::requestDevicePower(kDevicePath, IRP_MN_SET_POWER, state);
        sim::power::waitDelivered();
        return status;
    }
};

TEST_P(AdapterPowerTest, D3TellsTheMiniportFirstAndD0AfterTheBus) {
    ASSERT_EQ(SetDevice(PowerDeviceD3), STATUS_SUCCESS);
    std::vector<Event> events = takeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].what, "notify D3");
    EXPECT_EQ(events[1].what, "child D3");
    EXPECT_EQ(events[0].irql, PASSIVE_LEVEL);
    EXPECT_EQ(sim::power::devicePowerState(adapterDevice()), PowerDeviceD3);

    ASSERT_EQ(SetDevice(PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_THAT(takeEventNames(), ElementsAre("child D3")); // no change: the miniport is not told again

    ASSERT_EQ(SetDevice(PowerDeviceD0), STATUS_SUCCESS);
    events = takeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].what, "child D0");
    EXPECT_EQ(events[1].what, "notify D0");
    EXPECT_EQ(events[1].irql, PASSIVE_LEVEL);
    EXPECT_EQ(sim::power::devicePowerState(adapterDevice()), PowerDeviceD0);
}

TEST_P(AdapterPowerTest, SleepAndResumeBecomeDeviceRequestsOfTheStack) {
    ASSERT_EQ(sim::power::sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    sim::power::waitDelivered();
    EXPECT_THAT(takeEventNames(), ElementsAre("notify D3", "child D3", "child S3"));
    ASSERT_EQ(sim::power::resume(), STATUS_SUCCESS);
    sim::power::waitDelivered();
    EXPECT_THAT(takeEventNames(), ElementsAre("child S0", "child D0", "notify D0"));
}

INSTANTIATE_TEST_SUITE_P(Delivery, AdapterPowerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "FromThePowerThread" : "InTheSendersCall");
                         });

} // namespace
} // namespace pctest

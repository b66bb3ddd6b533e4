// Power on the simulated machine: sleep and resume while streaming (with the lower drivers completing
// inside the call and from the power manager's thread), device requests, refusals, and the child's
// own answers.
#include "tests/usbdriver_shell/shell_fixture.h"

#include "platform/kernel/pnp.h"
#include "platform/sim/power.h"
#include "platform/sim/usb.h"

namespace shelltest {
namespace {

using linkclient::Direction;

class PowerTest : public ShellTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PowerTest, SleepAndResumeWhileStreaming) {
    sim::power::setDeferredDelivery(GetParam());
    plug();
    device().setLoopback(0);
    ASSERT_TRUE(linkclient::start(0, Direction::Render));
    ASSERT_TRUE(linkclient::start(0, Direction::Capture));
    Run(30);
    UsbFdoExtension* ext = Ext();
    StreamEngine* engine = ext->deviceCore->engine;
    ASSERT_EQ(engine->streaming, 1u);

    ASSERT_EQ(sim::power::sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    sim::power::waitDelivered();
    EXPECT_EQ(ext->systemPowerState, ULONG(PowerSystemSleeping3));
    EXPECT_EQ(ext->devicePowerState, ULONG(PowerDeviceD3));
    EXPECT_EQ(engine->streaming, 0u); // the client's power-down stopped all streaming
    EXPECT_EQ(ext->removeLock.count, 1);

    ASSERT_EQ(sim::power::resume(), STATUS_SUCCESS);
    sim::power::waitDelivered();
    EXPECT_EQ(ext->systemPowerState, ULONG(PowerSystemWorking));
    EXPECT_EQ(ext->devicePowerState, ULONG(PowerDeviceD0));
    EXPECT_EQ(engine->streaming, 1u); // the client opened its channels again
    const auto before = linkclient::notifications(0);
    Run(30);
    EXPECT_GT(linkclient::notifications(0).render, before.render);
    EXPECT_GT(linkclient::notifications(0).capture, before.capture);
    EXPECT_EQ(ext->removeLock.count, 1);
    EXPECT_EQ(PoolBlocks("Zel3"), 0u); // every power context is gone
}

INSTANTIATE_TEST_SUITE_P(LowerCompletion, PowerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Deferred" : "InsideTheCall"; });

// The bus reports which device state the device can keep in each system state; a sleeping state it
// maps to something shallower than D3 (here S3 to D2) still takes the device to D3.
TEST_F(ShellTest, SleepTakesTheDeviceToD3WhateverShallowerStateTheBusMapsItTo) {
    std::vector<DEVICE_POWER_STATE> table(PowerSystemMaximum, PowerDeviceUnspecified);
    table[PowerSystemWorking] = PowerDeviceD0;
    table[PowerSystemSleeping1] = PowerDeviceD1;
    table[PowerSystemSleeping2] = PowerDeviceD2;
    table[PowerSystemSleeping3] = PowerDeviceD2;
    table[PowerSystemHibernate] = PowerDeviceD3;
    plug(1, table);
    UsbFdoExtension* ext = Ext();
    const auto* caps = reinterpret_cast<const DEVICE_CAPABILITIES*>(ext->capabilities);
    ASSERT_EQ(caps->DeviceState[PowerSystemSleeping3], PowerDeviceD2); // what the driver was told

    ASSERT_EQ(sim::power::sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(ext->systemPowerState, ULONG(PowerSystemSleeping3));
    EXPECT_EQ(ext->devicePowerState, ULONG(PowerDeviceD3));
    ASSERT_EQ(sim::power::resume(), STATUS_SUCCESS);
    EXPECT_EQ(ext->devicePowerState, ULONG(PowerDeviceD0));
    EXPECT_EQ(ext->removeLock.count, 1);
}

TEST_F(ShellTest, DevicePowerRequestsRecordTheStateAndQueriesChangeNothing) {
    plug();
    UsbFdoExtension* ext = Ext();
    EXPECT_EQ(sim::power::requestDevicePower(FdoPath(), IRP_MN_QUERY_POWER, PowerDeviceD2), STATUS_SUCCESS);
    EXPECT_EQ(ext->devicePowerState, ULONG(PowerDeviceD0));
    EXPECT_EQ(sim::power::requestDevicePower(FdoPath(), IRP_MN_SET_POWER, PowerDeviceD2), STATUS_SUCCESS);
    EXPECT_EQ(ext->devicePowerState, ULONG(PowerDeviceD2));
    EXPECT_EQ(sim::power::requestDevicePower(FdoPath(), IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(ext->devicePowerState, ULONG(PowerDeviceD0));
    // A system query to S3 asks the device first and records nothing.
    EXPECT_EQ(sim::power::sendSystemPower(FdoPath(), IRP_MN_QUERY_POWER, PowerSystemSleeping3),
              STATUS_SUCCESS);
    EXPECT_EQ(ext->systemPowerState, ULONG(PowerSystemWorking));
    EXPECT_EQ(PoolBlocks("Zel3"), 0u);
}

TEST_F(ShellTest, ADeviceRequestThatCannotBeMadeEndsThePowerDown) {
    plug();
    sim::power::failNextPowerRequests(1);
    EXPECT_EQ(sim::power::sendSystemPower(FdoPath(), IRP_MN_SET_POWER, PowerSystemSleeping3),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Ext()->systemPowerState, ULONG(PowerSystemWorking));
    EXPECT_EQ(Ext()->devicePowerState, ULONG(PowerDeviceD0));
    EXPECT_EQ(Ext()->removeLock.count, 1);
    EXPECT_EQ(PoolBlocks("Zel3"), 0u);
}

TEST_F(ShellTest, OtherPowerRequestsGoDownAndTheChildAnswersItsOwn) {
    plug();
    EXPECT_EQ(sim::power::sendPower(FdoPath(), IRP_MN_POWER_SEQUENCE), STATUS_SUCCESS); // the bus answers
    EXPECT_EQ(sim::power::sendPower(kChildPath, IRP_MN_WAIT_WAKE), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(sim::power::sendPower(kChildPath, IRP_MN_POWER_SEQUENCE), STATUS_NOT_SUPPORTED); // as it came
    EXPECT_EQ(sim::power::requestDevicePower(kChildPath, IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(sim::power::devicePowerState(Pdo(kChildPath)), PowerDeviceD3);
    EXPECT_EQ(sim::power::requestDevicePower(kChildPath, IRP_MN_QUERY_POWER, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(sim::power::requestDevicePower(kChildPath, IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(sim::power::devicePowerState(Pdo(kChildPath)), PowerDeviceD0);
}

TEST_F(ShellTest, RequestsAfterRemovalBeganAreRefusedWithDeletePending) {
    plug();
    ASSERT_EQ(sim::pnp::remove(kChildPath), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = Fdo();
    UsbFdoExtension* ext = Ext();
    InterlockedExchange(&ext->removeLock.removing, 1); // the removal's mark
    EXPECT_EQ(SendMajor(fdo, IRP_MJ_DEVICE_CONTROL), STATUS_DELETE_PENDING);
    EXPECT_EQ(sim::power::sendPower(FdoPath(), IRP_MN_POWER_SEQUENCE), STATUS_DELETE_PENDING);
    EXPECT_EQ(sim::pnp::sendPnp(FdoPath(), IRP_MN_QUERY_PNP_DEVICE_STATE), STATUS_DELETE_PENDING);
    EXPECT_EQ(ext->removeLock.count, 1);
    InterlockedExchange(&ext->removeLock.removing, 0);
}

} // namespace
} // namespace shelltest

// Power: system sleep and resume in the order the power manager sends them, the device request a
// policy owner makes with PoRequestPowerIrp entering at the top of its stack, lower drivers completing
// inside the call or later from the power manager's thread, a refused sleep, and PoRequestPowerIrp's
// own behaviour.
#include "tests/platform_pnp/pnp_fixture.h"
#include "tests/platform_pnp/test_log_control.h"

#include "platform/kernel/power.h"
#include "platform/sim/power.h"

#include <gmock/gmock.h>

#include <atomic>

namespace pnptest {
namespace {

using ::testing::ElementsAreArray;

// Sends system and device power requests through the bus and child stacks that plug() brings up,
// then compares the lines the two test drivers logged with an exact expected order. Each test
// calls takeLog() just before the step it checks, so start-up lines don't mix with the result. The
// bool parameter of the sleep and resume test turns deferred delivery on or off, and both settings
// must give the same log. The last test calls PoRequestPowerIrp directly and collects the
// callback's arguments in a Completion on its own stack, so it has to wait for delivery before
// that object goes out of scope.
class PowerTest : public PnpTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PowerTest, SleepGoesChildrenFirstAndResumeParentsFirst) {
    plug();
    sim::power::setDeferredDelivery(GetParam());
    takeLog();
    EXPECT_EQ(sim::power::sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(sim::power::systemState(), PowerSystemSleeping3);
    // The bus holds its S3 request while D3 runs through its whole stack and sends S3 on from
    // SleepDeviceDone. That is why "pdo: SET_POWER S3" comes last, after "bus: D3 done".
    EXPECT_THAT(
        takeLog(),
        ElementsAreArray(std::vector<std::string>{
            "child: QUERY_POWER S3", "child-pdo: QUERY_POWER S3", "bus: QUERY_POWER S3",
            "pdo: QUERY_POWER S3", "child: SET_POWER S3", "child-pdo: SET_POWER S3", "bus: SET_POWER S3",
            // the bus asks for D3 of its own stack, which enters at its top
            "bus: SET_POWER D3", "pdo: SET_POWER D3", "bus: D3 done", "pdo: SET_POWER S3"}));
    // FdoPower recorded this state on the bus's own device object when the D3 request passed
    // through it.
    EXPECT_EQ(sim::power::devicePowerState(top(kBusPath)), PowerDeviceD3);

    EXPECT_EQ(sim::power::resume(), STATUS_SUCCESS);
    EXPECT_EQ(sim::power::systemState(), PowerSystemWorking);
    // The bus lets S0 reach the PDO first, then asks for D0, and completes S0 in WakeDeviceDone.
    // The child's S0 therefore comes after "bus: D0 done". The child driver makes no device
    // request of its own, so no D0 line follows.
    EXPECT_THAT(takeLog(), ElementsAreArray(std::vector<std::string>{"bus: SET_POWER S0", "pdo: SET_POWER S0",
                                                                     "bus: SET_POWER D0", "pdo: SET_POWER D0",
                                                                     "bus: D0 done", "child: SET_POWER S0",
                                                                     "child-pdo: SET_POWER S0"}));
    EXPECT_EQ(sim::power::devicePowerState(top(kBusPath)), PowerDeviceD0);
    // The system is already working, so a second resume has nothing to undo and is refused.
    EXPECT_EQ(sim::power::resume(), STATUS_INVALID_DEVICE_STATE);
}

// The suffix names the delivery mode in the test output: false gives "Synchronous" and true gives
// "Deferred".
INSTANTIATE_TEST_SUITE_P(LowerCompletion, PowerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Deferred" : "Synchronous"; });

TEST_F(PnpTest, RefusedSleepWakesTheStacksAlreadyAsked) {
    plug();
    setSwitch("bus.vetoSleep", 1);
    takeLog();
    EXPECT_EQ(sim::power::sleep(PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sim::power::systemState(), PowerSystemWorking);
    // The child had agreed before the bus refused, so the child gets S0 to undo its query. The bus
    // refused and gets no S0.
    EXPECT_THAT(only(takeLog(), {"child: ", "bus: "}),
                ElementsAreArray(std::vector<std::string>{"child: QUERY_POWER S3", "bus: QUERY_POWER S3",
                                                          "child: SET_POWER S0"}));
}

TEST_F(PnpTest, DevicePowerRequestFailingToBeMadeEndsTheSystemRequest) {
    plug();
    // The one forced failure hits the D3 request that the bus makes while it handles S3.
    sim::power::failNextPowerRequests(1);
    takeLog();
    EXPECT_EQ(sim::power::sendSystemPower(kBusPath, IRP_MN_SET_POWER, PowerSystemSleeping3),
              STATUS_INSUFFICIENT_RESOURCES);
    // FdoPower completes the S3 request itself with the failure status, so no PDO line appears.
    EXPECT_THAT(takeLog(),
                ElementsAreArray(std::vector<std::string>{"bus: SET_POWER S3", "bus: D3 not requested"}));
}

TEST_F(PnpTest, OtherPowerRequestsReachTheStack) {
    plug();
    takeLog();
    // The child's function driver passes the request down, and ChildPower at the bottom answers it
    // with this status.
    EXPECT_EQ(sim::power::sendPower(kChildPath, IRP_MN_WAIT_WAKE), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(sim::power::requestDevicePower(kChildPath, IRP_MN_SET_POWER, PowerDeviceD2), STATUS_SUCCESS);
    EXPECT_EQ(sim::power::devicePowerState(sim::pnp::device(kChildPath)->pdo), PowerDeviceD2);
    EXPECT_EQ(sim::power::requestDevicePower(kChildPath, IRP_MN_QUERY_POWER, PowerDeviceD3), STATUS_SUCCESS);
    // ChildPower records a state for SET_POWER alone, so the D3 query leaves the D2 set above in
    // place.
    EXPECT_EQ(sim::power::devicePowerState(sim::pnp::device(kChildPath)->pdo), PowerDeviceD2);
    EXPECT_THAT(takeLog(),
                ElementsAreArray(std::vector<std::string>{
                    "child: WAIT_WAKE", "child-pdo: WAIT_WAKE", "child: SET_POWER D2",
                    "child-pdo: SET_POWER D2", "child: QUERY_POWER D3", "child-pdo: QUERY_POWER D3"}));
}

struct Completion {
    // Atomic because the callback can run on the power manager's thread while the test thread
    // reads the count.
    std::atomic<int> calls{0};
    NTSTATUS status = 0;
    UCHAR minor = 0;
    POWER_STATE state{};
    PDEVICE_OBJECT device = nullptr;
};

void Record(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK iosb) {
    auto* c = static_cast<Completion*>(context);
    c->status = iosb->Status;
    c->minor = minor;
    c->state = state;
    c->device = device;
    // Raised after the other fields are stored, so a reader that sees the new count also sees
    // their values.
    c->calls.fetch_add(1);
}

TEST_F(PnpTest, RequestedPowerIrpCompletesInsideTheCallOrLater) {
    plug();
    PDEVICE_OBJECT pdo = sim::pnp::device(kChildPath)->pdo;
    POWER_STATE d3{};
    d3.DeviceState = PowerDeviceD3;
    {
        Completion c;
        EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d3, Record, &c, nullptr), STATUS_PENDING);
        EXPECT_EQ(c.calls.load(), 1); // the stack completed it inside the call
        EXPECT_EQ(c.status, STATUS_SUCCESS);
        EXPECT_EQ(c.minor, IRP_MN_SET_POWER);
        EXPECT_EQ(c.state.DeviceState, PowerDeviceD3);
        EXPECT_EQ(c.device, pdo);
    }
    {
        // Deferred: the request reaches the stack from the power manager's thread.
        sim::power::setDeferredDelivery(top(kChildPath), true);
        Completion c;
        PIRP irp = nullptr;
        takeLog();
        EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_QUERY_POWER, d3, Record, &c, &irp), STATUS_PENDING);
        EXPECT_NE(irp, nullptr);
        // The callback writes into c, which lives in this block, so the wait must come before both
        // the checks and the end of the block.
        sim::power::waitDelivered();
        EXPECT_EQ(c.calls.load(), 1);
        EXPECT_EQ(c.status, STATUS_SUCCESS);
        EXPECT_THAT(takeLog(), ElementsAreArray(std::vector<std::string>{"child: QUERY_POWER D3",
                                                                         "child-pdo: QUERY_POWER D3"}));
        // Switched back so that in the next block the raised IRQL alone causes the later delivery.
        sim::power::setDeferredDelivery(top(kChildPath), false);
    }
    {
        // From DISPATCH_LEVEL, a power-pageable top device gets the request at PASSIVE_LEVEL later.
        Completion c;
        takeLog();
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d3, Record, &c, nullptr), STATUS_PENDING);
        // The IRQL must drop before waitDelivered(), because a thread may not block at
        // DISPATCH_LEVEL.
        KeLowerIrql(old);
        sim::power::waitDelivered();
        EXPECT_EQ(c.calls.load(), 1);
        EXPECT_THAT(takeLog(), ElementsAreArray(std::vector<std::string>{"child: SET_POWER D3",
                                                                         "child-pdo: SET_POWER D3"}));
    }
    // Shared by the two refused requests below. A request that does not return STATUS_PENDING must
    // not run its callback, so the count has to stay 0.
    Completion never;
    EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_POWER_SEQUENCE, d3, Record, &never, nullptr),
              STATUS_INVALID_PARAMETER);
    sim::power::failNextPowerRequests(1);
    EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d3, Record, &never, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(never.calls.load(), 0);
}

} // namespace
} // namespace pnptest

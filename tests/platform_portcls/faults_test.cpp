// Failures during the adapter's start: each Port Class call the start makes fails in turn (injected
// through sim::portcls), the bus refuses the DMA adapter, or a kind of pool memory runs out. The start
// fails with that status (or, where the adapter can do without, succeeds), and what was installed
// before the failure is torn down with every reference given back.
#include "tests/platform_portcls/portcls_fixture.h"

#include "platform/sim/pool.h"
#include "platform/sim/portcls.h"

#include <gmock/gmock.h>

namespace pctest {
namespace {

using ::testing::Contains;
using FaultPoint = sim::portcls::FaultPoint;

constexpr NTSTATUS kInjected = STATUS_DEVICE_NOT_CONNECTED; // a status nothing else gives here

struct Injected {
    const char* name;
    FaultPoint point;
    unsigned skip; // calls that succeed first
    NTSTATUS startStatus;
};

const Injected kInjectedFaults[] = {
    {"ProbePort", FaultPoint::NewPort, 0, kInjected},
    {"WavePort", FaultPoint::NewPort, 1, kInjected},
    {"TopologyPort", FaultPoint::NewPort, 2, kInjected},
    {"ProbePortEvents", FaultPoint::PortEventsQuery, 0, STATUS_UNSUCCESSFUL},
    {"MiniportPortEvents", FaultPoint::PortEventsQuery, 1, STATUS_SUCCESS}, // the miniport does without
    {"DmaChannel", FaultPoint::NewMasterDmaChannel, 0, kInjected},
    {"ServiceGroup", FaultPoint::NewServiceGroup, 0, kInjected},
    {"WaveSubdevice", FaultPoint::RegisterSubdevice, 0, kInjected},
    {"TopologySubdevice", FaultPoint::RegisterSubdevice, 1, kInjected},
    {"FirstConnection", FaultPoint::RegisterPhysicalConnection, 0, kInjected},
    {"SecondConnection", FaultPoint::RegisterPhysicalConnection, 1, kInjected},
};

class InjectedFaultTest : public PortClsTest, public ::testing::WithParamInterface<Injected> {};

TEST_P(InjectedFaultTest, FailsTheStartAndUnwinds) {
    const Injected& f = GetParam();
    sim::portcls::failCall(f.point, kInjected, f.skip);
    plug();
    const auto node = sim::pnp::device(kDevicePath);
    ASSERT_TRUE(node.has_value());
    if (NT_SUCCESS(f.startStatus)) {
        EXPECT_EQ(node->state, sim::pnp::State::Started);
        return; // TearDown unplugs and checks
    }
    EXPECT_EQ(node->state, sim::pnp::State::Failed);
    EXPECT_EQ(node->problem, f.startStatus);
    EXPECT_THAT(takeEventNames(), Contains("start failed"));
    expectTornDown();
    EXPECT_EQ(sim::portcls::live().adapterDevices, 0); // a failed start removes the stack
}

INSTANTIATE_TEST_SUITE_P(Calls, InjectedFaultTest, ::testing::ValuesIn(kInjectedFaults),
                         [](const ::testing::TestParamInfo<Injected>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(PortClsTest, ABusWithoutTheStandardInterfaceFailsTheWaveSubdevice) {
    refuseBusInterface(true);
    plug();
    const auto node = sim::pnp::device(kDevicePath);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->state, sim::pnp::State::Failed);
    EXPECT_EQ(node->problem, STATUS_NOT_SUPPORTED); // the status the unanswered query kept
    expectTornDown();
}

// Every kind of pool memory the start needs, running out: Port Class's own records and objects, the
// work item, the interface names, the adapter's objects and the child's DMA buffer.
class PoolFaultTest : public PortClsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PoolFaultTest, FailsTheStartAndUnwinds) {
    sim::pool::failTag(GetParam());
    plug();
    sim::pool::clearFaults();
    const auto node = sim::pnp::device(kDevicePath);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->state, sim::pnp::State::Failed);
    EXPECT_EQ(node->problem, STATUS_INSUFFICIENT_RESOURCES);
    expectTornDown();
    EXPECT_EQ(sim::portcls::live().adapterDevices, 0);
}

INSTANTIATE_TEST_SUITE_P(Tags, PoolFaultTest,
                         ::testing::Values("PcPt", "PcSg", "PcDm", "PcSd", "PcCn", "IoWk", "Strg", "PcTa",
                                           "TDma"));

} // namespace
} // namespace pctest

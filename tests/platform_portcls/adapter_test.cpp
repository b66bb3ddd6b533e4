// The adapter device's life under Port Class: the start installs the subdevices with their device
// interfaces and physical connections, each way the device stops or goes tears them down with every
// reference given back, a new start installs them again, and registrations that break the rules are
// refused without changing what is registered.
#include "tests/platform_portcls/portcls_fixture.h"
#include "tests/platform_portcls/test_adapter.h"

#include "platform/portcls/adapter.h"
#include "platform/portcls/ks_guids.h"
#include "platform/portcls/port.h"
#include "platform/sim/portcls.h"
#include "platform/sim/process.h"
#include "platform/win32/setupapi.h"

#include <gmock/gmock.h>

namespace pctest {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;

// The enabled interface paths of a category, as sim::pnp lists them.
std::vector<std::string> Interfaces(const GUID& category) {
    // The second argument asks for enabled interfaces, so those of a stopped or removed device do
    // not show up here.
    std::vector<std::string> paths;
    for (const auto& i : sim::pnp::interfaces(&category, true))
        paths.push_back(i.path);
    return paths;
}

// The same, as a user-mode program enumerates them.
std::vector<std::string> EnumeratedInProcess(const GUID& category) {
    // The enumeration runs as a process of its own, to go the way a client program goes and not
    // through sim::pnp directly.
    PEPROCESS process = sim::process::create("client");
    std::vector<std::string> paths;
    {
        // The inner block ends the scope before exitProcess below, so the process is no longer the
        // current one when it exits.
        sim::process::ScopedCurrent current(process);
        HDEVINFO set =
            SetupDiGetClassDevsA(&category, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        // The index runs up until the enumeration refuses it, which marks the end; a category
        // without interfaces stops at index 0 and gives an empty list.
        for (DWORD i = 0;; ++i) {
            SP_DEVICE_INTERFACE_DATA data{};
            data.cbSize = sizeof data;
            if (!SetupDiEnumDeviceInterfaces(set, nullptr, &category, i, &data))
                break;
            std::vector<char> block(512);
            auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(block.data());
            // The size of the structure's fixed part, not of the block: a four-byte cbSize and one
            // character, padded to 8 as in 64-bit builds. The room for the path is told by the
            // block size passed to the call.
            detail->cbSize = 8;
            if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, static_cast<DWORD>(block.size()),
                                                 nullptr, nullptr))
                paths.emplace_back(detail->DevicePath);
        }
        SetupDiDestroyDeviceInfoList(set);
    }
    sim::process::exitProcess(process);
    return paths;
}

// Compares the categories as a vector, so their order counts as well as their values.
MATCHER_P3(SubdeviceIs, name, port, categories, "") {
    return arg.name == name && arg.port == port && arg.categories == categories;
}

MATCHER_P4(ConnectionIs, from, fromPin, to, toPin, "") {
    return arg.from == from && arg.fromPin == fromPin && arg.to == to && arg.toPin == toPin;
}

// The full picture after a good start, shared by the tests for the first start, the restart and
// the refused registrations. An ASSERT in here leaves only this function; the calling test goes on
// with the failure recorded.
void ExpectInstalled() {
    PDEVICE_OBJECT adapter = PortClsTest::adapterDevice();
    ASSERT_NE(adapter, nullptr);
    // ElementsAre fixes the order too: the wave subdevice is listed before the topology.
    EXPECT_THAT(
        sim::portcls::subdevices(adapter),
        ElementsAre(SubdeviceIs("PcTest_Wave", "WavePci",
                                std::vector<GUID>{KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE}),
                    SubdeviceIs("PcTest_Topology", "Topology",
                                std::vector<GUID>{KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY})));
    // One connection in each direction: wave pin 1 feeds topology pin 0, and topology pin 3 feeds
    // wave pin 3.
    EXPECT_THAT(sim::portcls::physicalConnections(adapter),
                ElementsAre(ConnectionIs("PcTest_Wave", 1u, "PcTest_Topology", 0u),
                            ConnectionIs("PcTest_Topology", 3u, "PcTest_Wave", 3u)));
    // Only the end of the path is compared, which is the subdevice's name; what comes before it
    // depends on the device.
    EXPECT_THAT(Interfaces(KSCATEGORY_AUDIO),
                ElementsAre(EndsWith("\\PcTest_Wave"), EndsWith("\\PcTest_Topology")));
    EXPECT_THAT(Interfaces(KSCATEGORY_RENDER), ElementsAre(EndsWith("\\PcTest_Wave")));
    EXPECT_THAT(Interfaces(KSCATEGORY_CAPTURE), ElementsAre(EndsWith("\\PcTest_Wave")));
    EXPECT_THAT(Interfaces(KSCATEGORY_TOPOLOGY), ElementsAre(EndsWith("\\PcTest_Topology")));
}

// Checks the start from three sides: the order of the events, what Port Class lists, and the
// adapter's own record of its DMA channel.
TEST_F(PortClsTest, StartInstallsBothSubdevicesOverTheChildsDmaAdapter) {
    plug();
    ASSERT_EQ(state(), sim::pnp::State::Started);
    // The bus interface comes first, so the DMA adapter is at hand before the miniports
    // initialize.
    EXPECT_THAT(takeEventNames(), ElementsAre("child bus interface", "wave init", "topology init", "start"));
    ExpectInstalled();

    const State adapter = Current();
    EXPECT_TRUE(adapter.contextPassedThrough);
    EXPECT_EQ(adapter.miniports, 2);
    ASSERT_TRUE(adapter.waveReady);
    // The channel holds the child's own adapter, whose common buffer it allocated; the bus interface
    // it asked for once through the adapter device's stack was given back.
    EXPECT_EQ(adapter.dmaAdapter, childDmaAdapter());
    EXPECT_NE(adapter.dmaBuffer, nullptr);
    EXPECT_EQ(adapter.dmaBufferBytes, kDmaBufferBytes);
    EXPECT_EQ(counters().commonBuffers.load(), 1);
    EXPECT_EQ(counters().busInterfaceQueries.load(), 1);
    // Zero after one query means that the reference taken with the answer was released again.
    EXPECT_EQ(counters().busReferences.load(), 0);

    // The WaveCyclic probe port is gone again; what stays is what the subdevices hold.
    const sim::portcls::Live live = sim::portcls::live();
    EXPECT_EQ(live.adapterDevices, 1);
    EXPECT_EQ(live.ports, 2);
    EXPECT_EQ(live.serviceGroups, 1);
    EXPECT_EQ(live.dmaChannels, 1);
    EXPECT_EQ(live.subdevices, 2);
    EXPECT_EQ(live.connections, 2);
}

// Asks for each connection from both of its ends; the answer names the opposite end and says
// whether the asked pin is the source.
TEST_F(PortClsTest, APinsPhysicalConnectionIsAnsweredFromEitherEnd) {
    plug();
    struct Case {
        const char* subdevice;
        std::uint32_t pin;
        const char* peer; // null: no connection
        std::uint32_t peerPin;
        bool outgoing;
    };
    // The first two rows are one connection seen twice: wave pin 1 gives topology pin 0 as
    // outgoing, and topology pin 0 gives wave pin 1 as not outgoing. The last three have no peer:
    // two unconnected pins and a subdevice name that is not registered.
    const Case cases[] = {
        {"PcTest_Wave", 1, "PcTest_Topology", 0, true}, {"PcTest_Topology", 0, "PcTest_Wave", 1, false},
        {"PcTest_Topology", 3, "PcTest_Wave", 3, true}, {"PcTest_Wave", 3, "PcTest_Topology", 3, false},
        {"PcTest_Wave", 0, nullptr, 0, false},          {"PcTest_Topology", 1, nullptr, 0, false},
        {"PcTest_Other", 1, nullptr, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.subdevice) + " pin " + std::to_string(c.pin));
        const auto peer = sim::portcls::physicalPeer(adapterDevice(), c.subdevice, c.pin);
        // Must be an ASSERT, since the lines below dereference the optional.
        ASSERT_EQ(peer.has_value(), c.peer != nullptr);
        if (c.peer == nullptr)
            continue;
        EXPECT_EQ(peer->subdevice, c.peer);
        EXPECT_EQ(peer->pin, c.peerPin);
        EXPECT_EQ(peer->outgoing, c.outgoing);
        // The link is the peer's interface path, not that of the subdevice asked about.
        EXPECT_THAT(peer->link, EndsWith(std::string("\\") + c.peer));
    }
}

TEST_F(PortClsTest, AUserModeProgramEnumeratesTheFiltersByCategory) {
    plug();
    EXPECT_THAT(EnumeratedInProcess(KSCATEGORY_RENDER), ElementsAre(EndsWith("\\PcTest_Wave")));
    EXPECT_THAT(EnumeratedInProcess(KSCATEGORY_AUDIO),
                ElementsAre(EndsWith("\\PcTest_Wave"), EndsWith("\\PcTest_Topology")));
    // Once the device is gone, DIGCF_PRESENT leaves its interfaces out, so the same call finds
    // nothing.
    unplug();
    EXPECT_TRUE(EnumeratedInProcess(KSCATEGORY_AUDIO).empty());
}

// Each way the device stops or goes tears the subdevices down before the bus hears of it.
enum class Ending { Stop, Disable, SurpriseRemoval };

class EndingTest : public PortClsTest, public ::testing::WithParamInterface<Ending> {
protected:
    // Brings the device down in the way the parameter names. Stop and disable report a status of
    // their own; unplug has none, so success stands in for it.
    NTSTATUS end() {
        switch (GetParam()) {
        case Ending::Stop:
            return sim::pnp::stop(kDevicePath);
        case Ending::Disable:
            return sim::pnp::disable(kDevicePath);
        case Ending::SurpriseRemoval:
            unplug();
            return STATUS_SUCCESS;
        }
        // Reached only by a value outside the enumeration, and then it fails the caller's ASSERT.
        return STATUS_UNSUCCESSFUL;
    }
};

TEST_P(EndingTest, TearsTheSubdevicesDownAndGivesEveryReferenceBack) {
    plug();
    // Drops the start's events, so that the list read below begins with the teardown.
    takeEvents();
    ASSERT_EQ(end(), STATUS_SUCCESS);
    std::vector<std::string> events = takeEventNames();
    // Guards the begin() + 2 below, which would run past the end of a shorter list.
    ASSERT_GE(events.size(), 2u);
    // Teardown runs opposite to installation: topology first, then wave. Later events are left
    // open because they differ with the way the device ends.
    EXPECT_THAT(std::vector<std::string>(events.begin(), events.begin() + 2),
                ElementsAre("topology gone", "wave gone"));
    expectTornDown();
    EXPECT_TRUE(Interfaces(KSCATEGORY_AUDIO).empty());
    // A stopped device keeps its stack and can be started again, so its adapter device stays; the
    // other two endings remove it.
    EXPECT_EQ(sim::portcls::live().adapterDevices, GetParam() == Ending::Stop ? 1 : 0);
}

// Indexed by the enumerator's value, so the names must keep the order of Ending.
std::string EndingName(const ::testing::TestParamInfo<Ending>& info) {
    static const char* const names[] = {"Stop", "Disable", "SurpriseRemoval"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Endings, EndingTest,
                         ::testing::Values(Ending::Stop, Ending::Disable, Ending::SurpriseRemoval),
                         EndingName);

TEST_F(PortClsTest, AStartAfterAStopInstallsTheSubdevicesAgain) {
    plug();
    const std::vector<std::string> before = Interfaces(KSCATEGORY_AUDIO);
    ASSERT_EQ(sim::pnp::stop(kDevicePath), STATUS_SUCCESS);
    takeEvents();
    ASSERT_EQ(sim::pnp::start(kDevicePath), STATUS_SUCCESS);
    EXPECT_THAT(takeEventNames(), ElementsAre("child bus interface", "wave init", "topology init", "start"));
    ExpectInstalled();
    // Equality of the whole paths shows that the restart did not create a second set under other
    // names.
    EXPECT_EQ(Interfaces(KSCATEGORY_AUDIO), before); // the same interfaces, enabled again
    // Still one buffer: the first start's was freed by the stop, else the count would be 2.
    EXPECT_EQ(counters().commonBuffers.load(), 1);
}

// One refused registration: the test's name suffix, the attempt to make, and the status it must
// return.
struct Misuse {
    const char* name;
    Extra what;
    NTSTATUS expected;
};

class MisuseTest : public PortClsTest, public ::testing::WithParamInterface<Misuse> {};

const Misuse kMisuses[] = {
    {"SameNameAgain", Extra::SameNameAgain, STATUS_OBJECT_NAME_COLLISION},
    {"SamePortAgain", Extra::SamePortAgain, STATUS_OBJECT_NAME_COLLISION},
    {"UnboundPort", Extra::UnboundPort, STATUS_INVALID_PARAMETER},
    {"OneTooMany", Extra::OneTooMany, STATUS_INSUFFICIENT_RESOURCES},
    {"NotAnAdapter", Extra::NotAnAdapter, STATUS_INVALID_PARAMETER},
    {"EmptyName", Extra::EmptyName, STATUS_INVALID_PARAMETER},
    {"NameTooLong", Extra::NameTooLong, STATUS_INVALID_PARAMETER},
    {"ConnectUnregistered", Extra::ConnectUnregistered, STATUS_INVALID_PARAMETER},
};

// Makes the attempt against a started adapter, then compares with the same picture a plain start
// gives, so a half-made registration would show as an extra entry.
TEST_P(MisuseTest, IsRefusedAndChangesNothing) {
    plug();
    EXPECT_EQ(Register(GetParam().what), GetParam().expected);
    ExpectInstalled();
    // A port bound for the attempt is let go with the others when the device goes.
    unplug();
    expectTornDown();
}

INSTANTIATE_TEST_SUITE_P(Registrations, MisuseTest, ::testing::ValuesIn(kMisuses),
                         [](const ::testing::TestParamInfo<Misuse>& info) {
                             // Becomes part of the test's name, so each name in kMisuses must be
                             // unique and made of letters, digits or underscores.
                             return std::string(info.param.name);
                         });

TEST_F(PortClsTest, OnlyThePortClassesExist) {
    // A non-null start value that is never dereferenced; it lets the last check prove that the
    // failing call cleared the pointer.
    PPORT port = reinterpret_cast<PPORT>(this);
    // Passes the interface's id where a class id is expected.
    EXPECT_EQ(PcNewPort(&port, IID_IPortWavePci), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(port, nullptr);
}

} // namespace
} // namespace pctest

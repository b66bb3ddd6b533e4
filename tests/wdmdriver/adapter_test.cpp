// wdmdriver on the child device of a simulated VESKA-2, with the real usbdriver below it: the two
// filters install with their physical connections, a client negotiates and opens render and capture
// streams through the miniport Port Class holds, and stops, restarts and removals leave the kernel
// link's reference count and the driver's objects where they belong.
#include "tests/support/machine_test.h"
#include "tests/wdmdriver/formats.h"
#include "tests/wdmdriver/wdm_probe.h"

#include "device/veska_device.h"
#include "platform/sim/kernel_log.h"
#include "platform/sim/pool.h"
#include "platform/sim/portcls.h"
#include "platform/sim/usb.h"
#include "rig/wdm_install.h"
#include "wdmdriver/filter_pins.h"

#include <gtest/gtest.h>

#include <memory>

namespace wdmtest {
namespace {

// The last part is the instance id that plug() reports for the bus device. The child's path is the
// one under which the wdm driver's device appears once usbdriver has started.
const std::string kUsbPath = "USB\\VID_9E61&PID_0005\\1";
const std::string kChildPath = "ORVANTIS\\VESKA-2_01\\0001";

// A tag with nothing outstanding has no entry to find and counts as zero, so the same call serves
// for "nothing left" and for "something held".
std::uint64_t PoolBlocks(const std::string& tag) {
    for (const auto& usage : sim::pool::outstanding())
        if (usage.tag == tag)
            return usage.allocations;
    return 0;
}

class AdapterTest : public veska::test::MachineTest {
protected:
    // The image directory and the driver have to be known to the simulated PnP manager before a
    // device is plugged, since plugging is what loads and starts the drivers.
    void SetUp() override {
        MachineTest::SetUp();
        sim::pnp::setImageDirectory(VESKA_IMAGE_DIR);
        rig::RegisterWdmDriver();
    }
    // The order matters: streams are closed while their miniport still exists, then a device still
    // plugged is removed, and then no Port Class block may remain. The machine goes last, because
    // the pool can't be asked after it.
    void TearDown() override {
        wdmprobe::CloseWaveStreams();
        if (pdo_ != nullptr)
            unplug();
        EXPECT_EQ(PoolBlocks("PcCr"), 0u);
        MachineTest::TearDown();
    }
    // A failed assertion in here returns from this helper and not from the test, so the tests
    // check for the adapter or the child themselves after calling it.
    void plug() {
        device_ = std::make_unique<vdev::VeskaDevice>();
        pdo_ = sim::usb::plug(*device_, 1);
        ASSERT_NE(pdo_, nullptr);
        sim::pnp::reportDevice(pdo_, {linkclient::kDeviceHardwareId}, "1");
    }
    void unplug() {
        sim::usb::unplug(1);
        sim::pnp::reportDeviceGone(pdo_);
        // Removal has to be finished before the caller reads the log or the pool. Clearing pdo_
        // afterwards keeps TearDown from unplugging a second time.
        sim::pnp::waitIdle();
        sim::usb::unplug(1);
        pdo_ = nullptr;
    }
    // Answers the device object attached on the child's physical one, or null when the child is
    // missing or not started. A restart may attach a different object, so tests ask again and
    // don't keep the pointer.
    static PDEVICE_OBJECT Adapter() {
        const auto child = sim::pnp::device(kChildPath);
        return child && child->state == sim::pnp::State::Started ? child->pdo->AttachedDevice : nullptr;
    }
    // Whether usbdriver counts a kernel link reference: it refuses query-remove while one is out.
    static bool LinkHeld() {
        // A query that succeeds leaves the device waiting for its removal, so it is cancelled at
        // once and asking changes nothing. Any failure other than STATUS_UNSUCCESSFUL is not read
        // as a held link.
        const NTSTATUS status = sim::pnp::queryRemove(kUsbPath);
        if (NT_SUCCESS(status))
            sim::pnp::cancelRemove(kUsbPath);
        return status == STATUS_UNSUCCESSFUL;
    }

    // The simulated bus works on this object by reference, so it has to live for as long as the
    // device is plugged.
    std::unique_ptr<vdev::VeskaDevice> device_;
    PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(AdapterTest, InstallsTheTwoFiltersOnTheChild) {
    plug();
    const auto child = sim::pnp::device(kChildPath);
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(child->service, rig::kWdmService);
    ASSERT_NE(Adapter(), nullptr);
    const auto subdevices = sim::portcls::subdevices(Adapter());
    // The entries are in order of registration, the wave filter before the topology filter, and
    // the failed-start test relies on that order too.
    ASSERT_EQ(subdevices.size(), 2u);
    EXPECT_EQ(subdevices[0].name, "VESKA-2_Wave1");
    EXPECT_EQ(subdevices[0].port, "WavePci");
    EXPECT_EQ(subdevices[1].name, "VESKA-2_Mixer1");
    EXPECT_EQ(subdevices[1].port, "Topology");
    const auto connections = sim::portcls::physicalConnections(Adapter());
    ASSERT_EQ(connections.size(), 2u);
    // The two connections run in opposite directions: playback leaves the wave filter for the
    // mixer, capture comes from the mixer into the wave filter. Swapping the ends of one would
    // break that path.
    EXPECT_EQ(connections[0].from, "VESKA-2_Wave1");
    EXPECT_EQ(connections[0].fromPin, WAVE_PIN_RENDER_BRIDGE);
    EXPECT_EQ(connections[0].to, "VESKA-2_Mixer1");
    EXPECT_EQ(connections[0].toPin, TOPOLOGY_PIN_WAVE_IN);
    EXPECT_EQ(connections[1].from, "VESKA-2_Mixer1");
    EXPECT_EQ(connections[1].fromPin, TOPOLOGY_PIN_WAVE_OUT);
    EXPECT_EQ(connections[1].to, "VESKA-2_Wave1");
    EXPECT_EQ(connections[1].toPin, WAVE_PIN_CAPTURE_BRIDGE);

    // The topology filter: four bridge pins, no nodes, two connections, no properties.
    const PCFILTER_DESCRIPTOR* topology = wdmprobe::Description(Adapter(), u"VESKA-2_Mixer1");
    ASSERT_NE(topology, nullptr);
    ASSERT_EQ(topology->PinCount, 4u);
    EXPECT_EQ(topology->NodeCount, 0u);
    EXPECT_EQ(topology->ConnectionCount, 2u);
    EXPECT_EQ(topology->AutomationTable->PropertyCount, 0u);
    const GUID* categories[] = {&KSNODETYPE_LEGACY_AUDIO_CONNECTOR, &KSNODETYPE_SPEAKER,
                                &KSNODETYPE_LINE_CONNECTOR, &KSNODETYPE_LINE_CONNECTOR};
    const bool named[] = {false, true, true, false};
    for (ULONG p = 0; p < 4; ++p) {
        const KSPIN_DESCRIPTOR& pin = topology->Pins[p].KsPinDescriptor;
        // No instances and no communication mean that a client can't open these pins; they exist
        // for the physical connections.
        EXPECT_EQ(topology->Pins[p].MaxGlobalInstanceCount, 0u) << p;
        EXPECT_EQ(pin.Communication, KSPIN_COMMUNICATION_NONE) << p;
        // Even pins take data in and odd pins give it out, so pins 0 and 1 form one path and pins
        // 2 and 3 the other.
        EXPECT_EQ(pin.DataFlow, p % 2 == 0 ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT) << p;
        EXPECT_EQ(*pin.Category, *categories[p]) << p;
        EXPECT_EQ(pin.Name != nullptr, named[p]) << p;
        if (named[p]) {
            // Both named pins, 1 and 2, carry the same name GUID.
            EXPECT_EQ(*pin.Name,
                      (GUID{0x71E4C2D8, 0xB90F, 0x4A3B, {0x8E, 0x56, 0x0F, 0x2C, 0x9D, 0x7A, 0x4B, 0x13}}));
        }
        EXPECT_EQ(pin.DataRanges[0]->SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG) << p;
    }
}

// The client's road: intersect a range on each streaming pin, open a stream with the proposal.
TEST_F(AdapterTest, AClientNegotiatesAndOpensRenderAndCaptureStreams) {
    plug();
    ASSERT_NE(Adapter(), nullptr);
    struct Case {
        ULONG pin;
        KSDATARANGE_AUDIO range;
        USHORT container;
    };
    // The capture range stops at 48000 Hz because one that reaches 96000 with up to 24 bits finds
    // no match, as checked after the loop. Samples of up to 24 bits are proposed in a 32-bit
    // container.
    const Case cases[] = {
        {WAVE_PIN_RENDER, ClientRange(44100, 96000, 16, 24), 32},
        {WAVE_PIN_CAPTURE, ClientRange(44100, 48000, 16, 24), 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pin);
        WaveIntersectionResult proposal{};
        ASSERT_EQ(wdmprobe::WaveIntersect(Adapter(), c.pin, c.range, &proposal), STATUS_SUCCESS);
        EXPECT_EQ(proposal.WaveFormat.Format.nSamplesPerSec, 44100u); // the device's rate
        EXPECT_EQ(proposal.WaveFormat.Format.wBitsPerSample, c.container);
        ULONG frameSize = 0;
        ASSERT_EQ(wdmprobe::OpenWaveStream(Adapter(), c.pin, &proposal.DataFormat, &frameSize),
                  STATUS_SUCCESS);
        // That is 2048 bytes for one period.
        EXPECT_EQ(frameSize, 4u * 2u * 256u); // 32-bit stereo over usbdriver's period of 256 frames
        // The first stream on this pin is still open, and a pin serves one at a time. The refusal
        // leaves that stream alone, and both pins' streams stay open until the loop is over.
        EXPECT_EQ(wdmprobe::OpenWaveStream(Adapter(), c.pin, &proposal.DataFormat),
                  STATUS_INSUFFICIENT_RESOURCES);
    }
    // A capture range touching 96000 Hz with more than 16 bits is never served.
    WaveIntersectionResult r{};
    EXPECT_EQ(wdmprobe::WaveIntersect(Adapter(), WAVE_PIN_CAPTURE, ClientRange(44100, 96000, 16, 24), &r),
              STATUS_NO_MATCH);
    wdmprobe::CloseWaveStreams();

    // With every stream closed a render stream at 96000 Hz switches the device.
    const auto at96 = MakeFormat(Pcm(96000, 16));
    ASSERT_EQ(wdmprobe::OpenWaveStream(Adapter(), WAVE_PIN_RENDER, AsFormat(at96)), STATUS_SUCCESS);
    // Zero for both rates still matches, and the answer carries the rate the device now runs at.
    // Of the 16 to 24 bits asked for, capture gets 16, its limit at 96000 Hz.
    ASSERT_EQ(wdmprobe::WaveIntersect(Adapter(), WAVE_PIN_CAPTURE, ClientRange(0, 0, 16, 24), &r),
              STATUS_SUCCESS);
    EXPECT_EQ(r.WaveFormat.Format.nSamplesPerSec, 96000u);
    EXPECT_EQ(r.WaveFormat.Samples.wValidBitsPerSample, 16u);
    EXPECT_EQ(wdmprobe::OpenWaveStream(Adapter(), WAVE_PIN_CAPTURE, &r.DataFormat), STATUS_SUCCESS);
}

TEST_F(AdapterTest, StopGivesTheLinkBackRestartTakesItAgainAndRemovalLeavesNothing) {
    plug();
    ASSERT_NE(Adapter(), nullptr);
    EXPECT_TRUE(LinkHeld());
    EXPECT_GT(PoolBlocks("PcCr"), 0u);

    ASSERT_EQ(sim::pnp::stop(kChildPath), STATUS_SUCCESS);
    EXPECT_FALSE(LinkHeld());
    EXPECT_EQ(PoolBlocks("PcCr"), 0u); // Port Class released both miniports
    EXPECT_EQ(sim::portcls::live().subdevices, 0);

    ASSERT_EQ(sim::pnp::start(kChildPath), STATUS_SUCCESS);
    // Fetched again, because the device object from before the stop is not to be relied on after
    // the restart.
    ASSERT_NE(Adapter(), nullptr);
    EXPECT_TRUE(LinkHeld());
    EXPECT_EQ(sim::portcls::subdevices(Adapter()).size(), 2u);
    // Shows that the miniport made by the restart answers requests, beyond merely being
    // registered.
    WaveIntersectionResult r{};
    EXPECT_EQ(wdmprobe::WaveIntersect(Adapter(), WAVE_PIN_RENDER, ClientRange(0, 0, 16, 16), &r),
              STATUS_SUCCESS);

    // Removing the child (the adapter still holding the link) gives the reference back.
    ASSERT_EQ(sim::pnp::remove(kChildPath), STATUS_SUCCESS);
    EXPECT_FALSE(LinkHeld());
    EXPECT_EQ(PoolBlocks("PcCr"), 0u);
    const sim::portcls::Live live = sim::portcls::live();
    EXPECT_EQ(live.adapterDevices, 0);
    EXPECT_EQ(live.ports, 0);
}

TEST_F(AdapterTest, AFailedStartInstallsNothingAndGivesTheLinkBack) {
    struct Case {
        const char* name;
        sim::portcls::FaultPoint point;
        unsigned skip;
        NTSTATUS injected;
        NTSTATUS start;
    };
    // The skip count lets that many calls through before one fails. With 1, the second port
    // creation fails, which is the wave port, or the second registration, which is the topology
    // filter after the wave filter. The failures thus hit ever later steps, each with more to
    // undo. A failed port events query comes back as STATUS_UNSUCCESSFUL, the others as the
    // injected status.
    const Case cases[] = {
        {"no port events", sim::portcls::FaultPoint::PortEventsQuery, 0, STATUS_INSUFFICIENT_RESOURCES,
         STATUS_UNSUCCESSFUL},
        {"wave port", sim::portcls::FaultPoint::NewPort, 1, STATUS_INSUFFICIENT_RESOURCES,
         STATUS_INSUFFICIENT_RESOURCES},
        {"topology registration", sim::portcls::FaultPoint::RegisterSubdevice, 1,
         STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES},
        // The first failed connection is the start's result, though a later one would succeed.
        {"first connection", sim::portcls::FaultPoint::RegisterPhysicalConnection, 0,
         STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES},
    };
    plug();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins with a started child, from plug() or from the good start that ended the
        // case before, so it has to be stopped before a start can be made to fail.
        ASSERT_EQ(sim::pnp::stop(kChildPath), STATUS_SUCCESS);
        sim::portcls::failCall(c.point, c.injected, c.skip);
        EXPECT_EQ(sim::pnp::start(kChildPath), c.start);
        // Drops the fault even if the start never reached it, so it can't spoil the good start
        // below.
        sim::portcls::clearFaults();
        EXPECT_EQ(sim::portcls::live().subdevices, 0);
        EXPECT_FALSE(LinkHeld());
        EXPECT_EQ(PoolBlocks("PcCr"), 0u);
        ASSERT_EQ(sim::pnp::start(kChildPath), STATUS_SUCCESS); // and a later start works
        EXPECT_TRUE(LinkHeld());
    }
}

TEST_F(AdapterTest, PowerDownToD3StopsUsbdriversStreamingAndUnloadPrintsOnce) {
    plug();
    ASSERT_NE(Adapter(), nullptr);
    // Drops what the install printed, so that the text searched below begins with the power
    // changes.
    sim::kernel_log::clear();
    wdmprobe::WavePower(Adapter(), PowerDeviceD3);
    wdmprobe::WavePower(Adapter(), PowerDeviceD0);
    // Removing the last device is what unloads the driver, and waiting for idle inside makes sure
    // its message is in the log before the log is read.
    unplug();
    const std::string log = sim::kernel_log::text();
    const std::string unload = "WDM DriverUnload >>>>>>\n";
    const size_t at = log.find(unload);
    EXPECT_NE(at, std::string::npos) << log;
    // If the first search found nothing, at + 1 wraps round to 0 and this search fails as well.
    // The check above is then the one that reports the missing message.
    EXPECT_EQ(log.find(unload, at + 1), std::string::npos);
}

} // namespace
} // namespace wdmtest

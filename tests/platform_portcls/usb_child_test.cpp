// The test adapter on usbdriver's child device of a simulated VESKA-2: Port Class finds usbdriver's
// software DMA adapter through the child's standard bus interface, the two subdevices install and are
// serviced on notify, and unplugging leaves nothing, usbdriver's DMA buffers included.
#include "tests/platform_portcls/portcls_fixture.h"
#include "tests/platform_portcls/test_adapter.h"

#include "device/veska_device.h"
#include "platform/kernel/ke.h"
#include "platform/sim/pool.h"
#include "platform/sim/portcls.h"
#include "platform/sim/usb.h"
#include "rig/link_client/link_client.h"

#include <gmock/gmock.h>

namespace pctest {
namespace {

using ::testing::ElementsAre;

const std::string kUsbChildPath = "ORVANTIS\\VESKA-2_01\\0001";

std::uint64_t PoolBlocks(const std::string& tag) {
    for (const auto& usage : sim::pool::outstanding())
        if (usage.tag == tag)
            return usage.allocations;
    return 0;
}

TEST_F(PortClsTest, InstallsOnUsbdriversChildOverItsSoftwareDmaAdapter) {
    sim::pnp::setImageDirectory(VESKA_IMAGE_DIR);
    sim::pnp::registerDriver(linkclient::kUsbDriverService, linkclient::kUsbDriverImage,
                             {linkclient::kDeviceHardwareId});
    sim::pnp::registerDriver(kService, PC_TEST_ADAPTER_IMAGE, {linkclient::kChildHardwareId});
    auto device = std::make_unique<vdev::VeskaDevice>();
    PDEVICE_OBJECT usbPdo = sim::usb::plug(*device, 1);
    ASSERT_NE(usbPdo, nullptr);
    sim::pnp::reportDevice(usbPdo, {linkclient::kDeviceHardwareId}, "1");

    const auto child = sim::pnp::device(kUsbChildPath);
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(child->state, sim::pnp::State::Started);
    EXPECT_EQ(child->service, kService);
    PDEVICE_OBJECT adapter = child->pdo->AttachedDevice;
    EXPECT_EQ(sim::portcls::subdevices(adapter).size(), 2u);
    EXPECT_EQ(sim::portcls::physicalConnections(adapter).size(), 2u);
    const State state = Current();
    EXPECT_TRUE(state.waveReady);
    EXPECT_NE(state.dmaAdapter, nullptr);
    EXPECT_EQ(state.dmaBufferBytes, kDmaBufferBytes);
    EXPECT_EQ(PoolBlocks("Ze11"), 1u); // the channel's buffer is usbdriver's common buffer

    takeEvents();
    ASSERT_TRUE(Notify());
    KeFlushQueuedDpcs();
    EXPECT_THAT(takeEventNames(), ElementsAre("sink service", "wave service"));

    sim::usb::unplug(1);
    sim::pnp::reportDeviceGone(usbPdo);
    sim::pnp::waitIdle();
    expectTornDown();
    EXPECT_EQ(PoolBlocks("Ze11"), 0u);
    EXPECT_EQ(sim::portcls::live().adapterDevices, 0);
    sim::pnp::setImageDirectory("");
}

} // namespace
} // namespace pctest

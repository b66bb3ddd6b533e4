// The bus drives the device from its own thread while the rig reads its logs and injects faults
// from another; the device's lock must keep both consistent (run under the thread sanitizer).
#include "test_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vdev {
namespace {

TEST(DeviceConcurrency, ObserversAndFaultsRunBesideTheBus) {
    VeskaDevice device;
    device.setLoopback(64);
    test::TestHost host(device);
    host.startStreams(48000, 2, 2);
    constexpr int kFrames = 3000;
    std::atomic<bool> done{false};
    std::thread bus([&] {
        const std::vector<std::uint8_t> packet(288, 0x5A);
        for (int i = 0; i < kFrames; ++i) {
            host.frame(&packet, 300);
        }
        done.store(true, std::memory_order_release);
    });
    test::TestHost panel(device); // a second sender on endpoint 0
    std::uint64_t lastPackets = 0;
    bool monotonic = true;
    while (!done.load(std::memory_order_acquire)) {
        const DeviceCounters c = device.counters();
        monotonic = monotonic && c.outPackets >= lastPackets;
        lastPackets = c.outPackets;
        device.setEndpointNotResponding(kCaptureEndpoint, 1'000'000);
        device.clearEndpointNotResponding(kCaptureEndpoint);
        (void)device.playedAudio().size();
        (void)device.packetLog(kCaptureEndpoint).size();
        std::vector<std::uint8_t> report = {0x12, 0x34, 0x07, 0, 1, 0x42};
        report.resize(kHidReportBytes);
        report[21] = 0x81; // a transaction: answered on the interrupt endpoint
        panel.request(0x21, kHidSetReport, 0x0200, kHidInterface, kHidReportBytes, report);
        std::uint8_t answer[kHidReportBytes];
        std::uint32_t length = 0;
        device.interruptIn(kHidEndpoint, answer, sizeof answer, &length);
    }
    bus.join();
    EXPECT_TRUE(monotonic);
    const DeviceCounters c = device.counters();
    EXPECT_EQ(c.outPackets, static_cast<std::uint64_t>(kFrames));
    EXPECT_EQ(c.inPackets, static_cast<std::uint64_t>(kFrames));
    EXPECT_EQ(c.underruns, 0u);
    EXPECT_EQ(c.overruns, 0u);
}

} // namespace
} // namespace vdev

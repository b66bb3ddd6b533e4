// The ASIO test host program streaming through the real driver in a process of its own: its figures
// for a host that keeps up, for one that spends longer than a period in each switch, and for a buffer
// size the driver refuses.
#include "tests/asiodriver/asio_fixture.h"

#include "devicelink/driver_link.h"
#include "rig/asio_host/host_stream.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace asiotest {
namespace {

class HostStreamTest : public AsioTest {
protected:
    void SetUp() override {
        AsioTest::SetUp();
        plug();
        device().setLoopback(0);
    }

    // The device at this rate and size, set from a process of the panel's.
    void configure(ULONG rate, ULONG size) {
        PEPROCESS panel = sim::process::create("panel");
        {
            sim::process::ScopedCurrent in(panel);
            CDriverLink link{};
            link.reset();
            ASSERT_GE(link.open(), 1);
            link.select(0);
            EXPECT_TRUE(link.setBufferSize(size, 0));
            EXPECT_TRUE(link.setSampleRate(rate));
            link.closeAll();
        }
        sim::process::exitProcess(panel);
    }

    // Runs the host program with these arguments on the test clock (a millisecond at a time, once its
    // threads all wait) and reads its report.
    asiohost::StreamReport stream(const std::string& arguments, int* exitCode) {
        const std::string file =
            ::testing::TempDir() + "asio-host-stream-" + std::to_string(getpid()) + ".txt";
        std::filesystem::remove(file);
        PEPROCESS program = sim::program::start("asio-host", "--stream " + arguments + " --report " + file);
        EXPECT_NE(program, nullptr);
        while (program != nullptr && !sim::program::waitForExit(program, 0)) {
            if (sim::process::waitUntilIdle(program, 100) && !sim::process::exited(program))
                Run(1);
        }
        *exitCode = program != nullptr ? sim::program::exitCode(program).value_or(-1) : -1;
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        asiohost::StreamReport report;
        EXPECT_TRUE(asiohost::ParseStreamReport(text.str(), &report)) << text.str();
        std::filesystem::remove(file);
        return report;
    }
};

TEST_F(HostStreamTest, AHostThatKeepsUpStreamsBitExactWithOneSwitchPerPeriod) {
    configure(48000, 64);
    int code = -1;
    const asiohost::StreamReport r = stream("--switches 1500 --settle-ms 200", &code);
    EXPECT_EQ(code, 0) << r.error;
    EXPECT_TRUE(r.streamed);
    EXPECT_EQ(r.switches, 1500u);
    EXPECT_EQ(r.lostPeriods, 0u);
    EXPECT_EQ(r.bufferSize, 64);
    EXPECT_EQ(r.inputLatency, 64);
    EXPECT_EQ(r.outputLatency, 64);
    EXPECT_NEAR(r.switchesPerSecond, 750.0, 5.0);
    EXPECT_NEAR(r.positionPerSecond, 48000.0, 200.0);
    EXPECT_TRUE(r.bitExact) << r.firstFault;
    EXPECT_EQ(r.rendered, 1500u * 64);
    ASSERT_TRUE(r.roundTripMin.has_value());
    EXPECT_GE(*r.roundTripMin, 2u * 64) << "at least the input and output latencies";
    EXPECT_EQ(r.resets + r.resyncs, 0u);
}

TEST_F(HostStreamTest, AHostSlowerThanItsPeriodsCountsTheLostPeriods) {
    configure(48000, 256);
    int code = -1;
    const asiohost::StreamReport r = stream("--seconds 0.5 --work-ms 8", &code);
    EXPECT_EQ(code, 0) << r.error;
    EXPECT_GT(r.lostPeriods, 0u);
    EXPECT_GT(r.resyncs, 0u);
    EXPECT_LT(r.switchesPerSecond, 187.5);
    EXPECT_NEAR(r.positionPerSecond, 48000.0, 1000.0) << "the position follows the device, losses included";
    EXPECT_FALSE(r.bitExact);
}

TEST_F(HostStreamTest, ABufferSizeThatTwoHalvesCannotHoldIsRefusedWithItsReason) {
    configure(96000, 32);
    int code = -1;
    const asiohost::StreamReport r = stream("--seconds 0.1", &code);
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(r.streamed);
    EXPECT_EQ(r.error, "createBuffers answered ASE_InvalidMode: " + std::string(kDriverName) +
                           ": buffer size 32 is too small at 96000 Hz (up to 4 periods per USB packet)");
}

} // namespace
} // namespace asiotest

// Each of the rig's device events once, on the simulated clock: unplugging while streaming, sleeping
// and resuming while streaming, a second device, the bus capture; and a command line it refuses.
#include "tests/e2e/rig_runner.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

TEST(RigOptions, UnplugWhileStreamingLeavesNothingBehind) {
    const RigRun run = runRig({"--seconds", "2", "--unplug-at", "1"});
    EXPECT_EQ(run.exitStatus, 0) << run.report;
    EXPECT_TRUE(run.has("unplugged at 1000 ms")) << run.report;
    EXPECT_EQ(run.line("[kernel-link] loop-back:"), "bit-exact");
    EXPECT_EQ(run.line("pool left after unplug:"), "none");
    EXPECT_EQ(run.line("left behind:"), "nothing");
}

TEST(RigOptions, SleepAndResumeWhileStreamingComeBackToStreaming) {
    const RigRun run = runRig({"--seconds", "3", "--sleep-at", "1", "--sleep-for", "0.5"});
    EXPECT_EQ(run.exitStatus, 0) << run.report;
    EXPECT_TRUE(run.has("slept at 1000 ms (0x00000000)")) << run.report;
    EXPECT_EQ(run.line("[kernel-link] loop-back:"), "bit-exact");
    // The signal carried on after the resume: more came back than the first second held.
    const std::string captured = run.line("[kernel-link] frames captured:");
    EXPECT_GT(std::stoull(captured), 2u * 44100u) << run.report;
}

TEST(RigOptions, SecondDeviceGetsItsOwnDriverAndChild) {
    const RigRun run = runRig({"--seconds", "2", "--second-device-at", "1"});
    EXPECT_EQ(run.exitStatus, 0) << run.report;
    EXPECT_EQ(run.line("second device:").rfind("USB\\VID_9E61&PID_0005\\2, driver VESKA-2, started", 0), 0u)
        << run.report;
    EXPECT_NE(run.line("second child:").find("driver veska_link_client, started"), std::string::npos);
    EXPECT_EQ(run.line("[kernel-link] loop-back:"), "bit-exact");
}

TEST(RigOptions, BusTrafficIsWrittenAsAUsbmonCapture) {
    const RigRun run = runRig({"--seconds", "1", "--pcap"});
    EXPECT_EQ(run.exitStatus, 0) << run.report;
    const std::string pcap = run.outputDir + "/bus.pcap";
    // The classic pcap header, little-endian, then at least the enumeration and a second of frames.
    EXPECT_EQ(fileHead(pcap, 4), std::string("\xD4\xC3\xB2\xA1", 4));
    EXPECT_GT(fileSize(pcap), 100000);
}

TEST(RigOptions, BadCommandLinesAreRefusedBeforeAnythingRuns) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--rate", "22050"},
                                               {"--buffer-size", "16"},
                                               {"--buffer-count", "11"},
                                               {"--seconds", "x"},
                                               {"--bogus"}}) {
        const RigRun run = runRig(args);
        EXPECT_EQ(run.exitStatus, 2) << args[0];
        EXPECT_EQ(run.report, "") << args[0];
    }
    const RigRun help = runRig({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_TRUE(help.has("--unplug-at")) << help.report;
}

} // namespace
} // namespace e2e

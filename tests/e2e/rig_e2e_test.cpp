// The rig end to end on the simulated clock: a run with the defaults streams bit-exact through the
// loop-back, loses nothing, leaves nothing behind and writes what the device played; the rate, buffer
// size and count asked for are the ones in force, and a later run in the same folder finds them stored.
#include "tests/e2e/rig_runner.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

void ExpectCleanRun(const RigRun& run) {
    EXPECT_EQ(run.exitStatus, 0) << run.report;
    EXPECT_EQ(run.line("[kernel-link] loop-back:"), "bit-exact") << run.report;
    EXPECT_EQ(run.line("[kernel-link] frames lost:"), "0, corrupt 0");
    EXPECT_EQ(run.line("device underruns:"), "0");
    EXPECT_EQ(run.line("device overruns:"), "0");
    EXPECT_EQ(run.line("pool left after unplug:"), "none");
    EXPECT_EQ(run.line("left behind:"), "nothing");
    EXPECT_EQ(run.line("result:"), "ok");
}

TEST(RigEndToEnd, DefaultRunStreamsBitExactAndWritesWhatThePlayed) {
    const RigRun run = runRig({"--seconds", "3"});
    ExpectCleanRun(run);
    EXPECT_EQ(run.line("child:").rfind("ORVANTIS\\VESKA-2_01\\", 0), 0u) << run.report;
    EXPECT_NE(run.line("configuration in force:").find("44100 Hz, buffer size 256, buffer count 4"),
              std::string::npos)
        << run.report;
    EXPECT_NE(run.line("[kernel-link] round-trip latency:"), "");
    // About 3 s of 24-bit stereo at 44100 Hz after the header.
    const std::string wav = run.outputDir + "/played.wav";
    EXPECT_EQ(fileHead(wav, 4), "RIFF");
    EXPECT_GT(fileSize(wav), 44 + static_cast<long>(2.5 * 44100 * 6));
    EXPECT_GT(fileSize(run.outputDir + "/registry.txt"), 0);
}

TEST(RigEndToEnd, BufferSizeAndCountAskedForAreInForce) {
    const RigRun run = runRig({"--seconds", "2", "--buffer-size", "128", "--buffer-count", "2"});
    ExpectCleanRun(run);
    EXPECT_NE(run.line("configuration in force:").find("buffer size 128, buffer count 2"), std::string::npos)
        << run.report;
}

class RigRates : public testing::TestWithParam<int> {};

TEST_P(RigRates, RateIsInForceAndStoredForTheNextRun) {
    const std::string rate = std::to_string(GetParam());
    const RigRun run = runRig({"--seconds", "2", "--rate", rate});
    ExpectCleanRun(run);
    EXPECT_EQ(run.line("configuration in force:").rfind(rate + " Hz", 0), 0u) << run.report;
    EXPECT_EQ(run.line("sample bits:"),
              GetParam() == 96000 ? "capture 16, playback 24" : "capture 24, playback 24");

    const RigRun again = runRig({"--seconds", "1"}, run.outputDir);
    ExpectCleanRun(again);
    EXPECT_EQ(again.line("configuration in force:").rfind(rate + " Hz", 0), 0u) << again.report;
    EXPECT_NE(again.line("configuration in force:").find("(as stored)"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Rates, RigRates, testing::Values(44100, 48000, 96000));

} // namespace
} // namespace e2e

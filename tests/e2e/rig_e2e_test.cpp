// The rig end to end on the simulated clock: a run streams bit-exact through the loop-back, loses
// nothing on the way out or back, leaves nothing behind and writes what the device played as it
// played; the rate, buffer size and count asked for are the ones in force, and a later run in the same
// folder finds them stored.
#include "tests/e2e/rig_runner.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

void ExpectCleanRun(const RigRun& run, const std::vector<std::string>& paths) {
    EXPECT_EQ(run.exitStatus, 0) << run.report;
    for (const std::string& p : paths) {
        EXPECT_EQ(run.line("[" + p + "] played:"), "bit-exact") << run.report;
        EXPECT_EQ(run.line("[" + p + "] loop-back:"), "bit-exact") << run.report;
        EXPECT_EQ(run.line("[" + p + "] played lost:"), "0, corrupt 0");
        EXPECT_EQ(run.line("[" + p + "] frames lost:"), "0, corrupt 0");
    }
    EXPECT_EQ(run.line("device underruns:"), "0");
    EXPECT_EQ(run.line("device overruns:"), "0");
    EXPECT_EQ(run.line("pool left after unplug:"), "none");
    EXPECT_EQ(run.line("left behind:"), "nothing");
    EXPECT_EQ(run.line("result:"), "ok");
}

std::uint32_t Le32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

TEST(RigEndToEnd, DefaultRunStreamsBitExactAndWritesWhatThePlayed) {
    const RigRun run = runRig({"--seconds", "3"});
    ExpectCleanRun(run, {"asio", "windows"});
    EXPECT_EQ(run.line("child:"), "ORVANTIS\\VESKA-2_01\\0001, driver VESKA-2_01 (wdmdriver), started")
        << run.report;
    EXPECT_EQ(run.line("wdmdriver filters:"), "VESKA-2_Wave1 (WavePci), VESKA-2_Mixer1 (Topology)")
        << run.report;
    EXPECT_NE(run.line("configuration in force:").find("44100 Hz, buffer size 256, buffer count 4"),
              std::string::npos)
        << run.report;
    // What the device played, 24-bit stereo at 44100 Hz: the header's sizes are the frames counted.
    const std::string wav = run.outputDir + "/played.wav";
    const std::string head = fileHead(wav, 44);
    ASSERT_EQ(head.size(), 44u);
    EXPECT_EQ(head.substr(0, 4), "RIFF");
    EXPECT_EQ(Le32(head, 24), 44100u);
    const std::uint64_t played = std::stoull(run.line("frames played:"));
    EXPECT_GT(played, static_cast<std::uint64_t>(2.5 * 44100));
    EXPECT_EQ(Le32(head, 40), played * 6);
    EXPECT_EQ(fileSize(wav), static_cast<long>(44 + played * 6));
    EXPECT_GT(fileSize(run.outputDir + "/registry.txt"), 0);
}

TEST(RigEndToEnd, BufferSizeAndCountAskedForAreInForce) {
    const RigRun run = runRig(
        {"--seconds", "2", "--buffer-size", "128", "--buffer-count", "2", "--clients", "kernel-link,asio"});
    ExpectCleanRun(run, {"kernel-link", "asio"});
    EXPECT_NE(run.line("child:").find("(kernel-link client)"), std::string::npos) << run.report;
    EXPECT_NE(run.line("[kernel-link] round-trip latency:"), "");
    EXPECT_NE(run.line("configuration in force:").find("buffer size 128, buffer count 2"), std::string::npos)
        << run.report;
}

class RigRates : public testing::TestWithParam<int> {};

TEST_P(RigRates, RateIsInForceAndStoredForTheNextRun) {
    const std::string rate = std::to_string(GetParam());
    const RigRun run = runRig({"--seconds", "2", "--rate", rate, "--clients", "kernel-link,asio"});
    ExpectCleanRun(run, {"kernel-link", "asio"});
    EXPECT_EQ(run.line("configuration in force:").rfind(rate + " Hz", 0), 0u) << run.report;
    EXPECT_EQ(run.line("sample bits:"),
              GetParam() == 96000 ? "capture 16, playback 24" : "capture 24, playback 24");

    const RigRun again = runRig({"--seconds", "1", "--clients", "kernel-link"}, run.outputDir);
    ExpectCleanRun(again, {"kernel-link"});
    EXPECT_EQ(again.line("configuration in force:").rfind(rate + " Hz", 0), 0u) << again.report;
    EXPECT_NE(again.line("configuration in force:").find("(as stored)"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Rates, RigRates, testing::Values(44100, 48000, 96000));

// The player and recorder programs through wdmdriver's wave filter, at every rate and container: the
// signal comes back bit-exact after the conversions (what a 16-bit container or a 96000 Hz capture
// drops is left out of the check), with the round trip the stream's structure predicts.
TEST(RigEndToEnd, WindowsProgramsPlayAndRecordAtEveryRateAndDepth) {
    struct Case {
        const char* rate;
        const char* bits;
        const char* format;
    };
    const Case cases[] = {
        {"44100", "16", "44100 Hz, 16-bit PCM"},
        {"48000", "24", "48000 Hz, 24-bit PCM"},
        {"96000", "32", "96000 Hz, 32-bit extensible"},
        {"96000", "16", "96000 Hz, 16-bit PCM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rate) + " Hz, " + c.bits + " bits");
        const RigRun run =
            runRig({"--seconds", "1.5", "--rate", c.rate, "--wave-bits", c.bits, "--clients", "windows"});
        ExpectCleanRun(run, {"windows"});
        EXPECT_EQ(run.line("[windows] format:").rfind(c.format, 0), 0u) << run.report;
        EXPECT_NE(run.line("[windows] round-trip latency:"), "") << run.report;
        EXPECT_EQ(run.line("[windows] round-trip latency:"), run.line("[windows] predicted round trip:"));
        EXPECT_EQ(run.line("[windows] player:").find("failed"), std::string::npos) << run.report;
    }
}

} // namespace
} // namespace e2e

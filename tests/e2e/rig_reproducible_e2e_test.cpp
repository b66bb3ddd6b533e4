// Runs on the simulated clock are reproducible: the same command line, in two fresh folders, prints
// the same report (but for the folder's name) and writes the same played.wav, also with a sleep, a
// second device and an unplug while streaming.
#include "tests/e2e/rig_runner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace e2e {
namespace {

std::string WithoutFolder(std::string report, const std::string& folder) {
    for (std::size_t at; (at = report.find(folder)) != std::string::npos;)
        report.replace(at, folder.size(), "OUT");
    return report;
}

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RigReproducible, TwoIdenticalRunsReportTheSameAndPlayTheSame) {
    const std::vector<std::vector<std::string>> commandLines = {
        {"--seconds", "2"},
        {"--seconds", "2", "--sleep-at", "0.5", "--second-device-at", "1.2"},
        {"--seconds", "1.5", "--unplug-at", "1", "--rate", "96000"},
    };
    for (const std::vector<std::string>& args : commandLines) {
        std::string text;
        for (const std::string& a : args)
            text += a + " ";
        SCOPED_TRACE(text);
        const RigRun first = runRig(args);
        const RigRun second = runRig(args);
        EXPECT_EQ(first.exitStatus, 0) << first.report;
        EXPECT_EQ(WithoutFolder(first.report, first.outputDir),
                  WithoutFolder(second.report, second.outputDir));
        const std::string wav = Contents(first.outputDir + "/played.wav");
        EXPECT_GT(wav.size(), 44u);
        EXPECT_TRUE(wav == Contents(second.outputDir + "/played.wav")) << "played.wav differs";
    }
}

} // namespace
} // namespace e2e

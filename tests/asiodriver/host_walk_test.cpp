// The ASIO test host against the real driver on the simulated device: the walk a host makes, as a
// table of calls and answers, and the host program run in a process of its own.
#include "tests/asiodriver/asio_fixture.h"

#include "rig/asio_host/host_walk.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace asiotest {
namespace {

// The answers expected from one whole walk, in call order, with the device at 44100 Hz and 256
// frames. Two tests share this table: one compares it step by step with a walk made in the test's
// own host process, the other turns each row into a line of the host program's report. A changed
// call, answer or order therefore shows in both.
const std::vector<asiohost::Step> kWalk = {
    {"create", "S_OK"},
    {"init", "ASIOTrue"},
    {"getDriverName", "ORVANTIS VESKA-2 ASIO DRIVER"},
    {"getDriverVersion", "2"},
    {"getChannels", "ASE_OK inputs 2 outputs 2"},
    {"getBufferSize", "ASE_OK minimum 256 maximum 256 preferred 256 granularity 0"},
    {"canSampleRate 44100.0", "ASE_OK"},
    {"canSampleRate 48000.0", "ASE_OK"},
    {"canSampleRate 96000.0", "ASE_OK"},
    {"getSampleRate", "ASE_OK 44100.0"},
    {"getClockSources", "ASE_OK 1, 0 \"ORVANTIS VESKA-2 USB Clock\" current"},
    {"setClockSource 0", "ASE_OK"},
    {"getChannelInfo in 0", "ASE_OK \"In ORVANTIS VESKA-2 USB 1/2:L\" type 18 group 0 active"},
    {"getChannelInfo in 1", "ASE_OK \"In ORVANTIS VESKA-2 USB 1/2:R\" type 18 group 0 active"},
    {"getChannelInfo out 0", "ASE_OK \"Out ORVANTIS VESKA-2 USB 1/2:L\" type 18 group 0 active"},
    {"getChannelInfo out 1", "ASE_OK \"Out ORVANTIS VESKA-2 USB 1/2:R\" type 18 group 0 active"},
    {"future kAsioCanTimeInfo", "ASE_SUCCESS"},
    {"future kAsioCanTimeCode", "ASE_SUCCESS"},
    {"getLatencies", "ASE_OK input 256 output 256"},
    {"release", "0"},
};

class HostWalkTest : public AsioTest {
protected:
    // The base fixture is set up before the device is plugged in, so every test here starts with a
    // device present.
    void SetUp() override {
        AsioTest::SetUp();
        plug();
    }
};

TEST_F(HostWalkTest, TheHostFindsTheInstalledDriver) {
    const std::vector<asiohost::InstalledDriver> drivers = asiohost::ListDrivers();
    // Stops the test on a wrong count, because the checks below index the first entry.
    ASSERT_EQ(drivers.size(), 1u);
    EXPECT_EQ(drivers[0].name, asiohost::kDriverListName);
    EXPECT_EQ(drivers[0].classId, "{A47E2C90-15D3-4F8B-86C2-3D9B5E0F71A6}");
    EXPECT_EQ(drivers[0].description, asiohost::kDriverDescription);
    EXPECT_EQ(sim::process::handleCount(host_), 0u) << "the list's keys are closed again";
}

TEST_F(HostWalkTest, TheWalkOfAHostGetsTheDriversAnswers) {
    const asiohost::Walk walk = asiohost::WalkDriver(asiohost::ListDrivers().at(0));
    EXPECT_TRUE(walk.created);
    EXPECT_TRUE(walk.initialised);
    EXPECT_TRUE(walk.released);
    // The sizes must match before the loop, which indexes the walk by the table's length and would
    // read past the end of a shorter walk.
    ASSERT_EQ(walk.steps.size(), kWalk.size());
    for (std::size_t i = 0; i < kWalk.size(); ++i) {
        EXPECT_EQ(walk.steps[i].call, kWalk[i].call);
        EXPECT_EQ(walk.steps[i].answer, kWalk[i].answer) << walk.steps[i].call;
    }
    // The walk ends with the driver unloaded: nothing of it is left in the host process.
    EXPECT_TRUE(sim::com::loadedModules(host_).empty());
    EXPECT_EQ(sim::program::live(host_).timerPeriods, 0);
    EXPECT_EQ(sim::process::handleCount(host_), 0u);
    EXPECT_TRUE(sim::process::views(host_).empty());
}

TEST_F(HostWalkTest, TheHostProgramListsLoadsWalksAndReleasesTheDriver) {
    // The process id keeps test processes running side by side from sharing a report, and the
    // removal keeps an old file from passing as this run's.
    const std::string report = ::testing::TempDir() + "asio-host-report-" + std::to_string(getpid()) + ".txt";
    std::filesystem::remove(report);
    PEPROCESS program = sim::program::start("asio-host", "--report " + report);
    ASSERT_NE(program, nullptr);
    // The program must have ended before its report is read and its leftovers are counted.
    ASSERT_TRUE(sim::program::waitForExit(program));
    EXPECT_EQ(sim::program::exitCode(program), 0);

    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    std::string expected = "installed ASIO drivers: 1\n"
                           "driver \"ORVANTIS VESKA-2\" {A47E2C90-15D3-4F8B-86C2-3D9B5E0F71A6} "
                           "\"ORVANTIS VESKA-2 ASIO DRIVER\"\n"
                           "walk \"ORVANTIS VESKA-2\"\n";
    // Each step is indented by two spaces, so the version row becomes "  getDriverVersion: 2".
    for (const asiohost::Step& step : kWalk)
        expected += "  " + step.call + ": " + step.answer + "\n";
    expected += "result: walked and released\n";
    EXPECT_EQ(text.str(), expected);

    EXPECT_TRUE(sim::process::exited(program));
    EXPECT_TRUE(sim::com::loadedModules(program).empty());
    EXPECT_TRUE(sim::process::views(program).empty());
    // The count is not per process: the test's own thread stays in it, so a clean exit leaves 1
    // and not 0.
    EXPECT_EQ(sim::com::live().initializedThreads, 1u) << "only the test's own thread";
    EXPECT_EQ(sim::program::live(program).timerPeriods, 0) << "the program left a timer resolution held";
    std::filesystem::remove(report);
}

TEST_F(HostWalkTest, TheHostProgramSaysWhatItCouldNotDo) {
    const std::string report =
        ::testing::TempDir() + "asio-host-answers-" + std::to_string(getpid()) + ".txt";
    // Each row gives the arguments, the exit code and the report's last line. A null last line
    // means that only the exit code is checked.
    const struct {
        const char* arguments;
        int exitCode;
        const char* lastLine;
    } table[] = {
        {"--driver \"Another driver\"", 1, "no driver \"Another driver\""},
        {"--list", 0,
         "driver \"ORVANTIS VESKA-2\" {A47E2C90-15D3-4F8B-86C2-3D9B5E0F71A6} "
         "\"ORVANTIS VESKA-2 ASIO DRIVER\""},
        {"--bogus", 2, nullptr},
    };
    for (const auto& row : table) {
        // The rows share one file, so without this a run that wrote nothing would be judged by the
        // row before it.
        std::filesystem::remove(report);
        PEPROCESS program =
            sim::program::start("asio-host", std::string(row.arguments) + " --report " + report);
        ASSERT_NE(program, nullptr);
        ASSERT_TRUE(sim::program::waitForExit(program));
        EXPECT_EQ(sim::program::exitCode(program), row.exitCode) << row.arguments;
        if (row.lastLine == nullptr)
            continue;
        std::ifstream in(report);
        std::string line, last;
        // getline drops the line ending, so the table's lines have none. A missing or empty report
        // leaves the text empty, which matches no row.
        while (std::getline(in, line))
            last = line;
        EXPECT_EQ(last, row.lastLine) << row.arguments;
    }
    std::filesystem::remove(report);
}

} // namespace
} // namespace asiotest

// Starting programs in new processes: the entry forms, the command line, the exit that closes the
// program's handles, and the names that name no program.
#include "tests/support/machine_test.h"

#include "platform/sim/pnp.h"
#include "platform/sim/process.h"
#include "platform/sim/program.h"
#include "platform/win32/windows.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace win32test {
namespace {

// Starts small programs from the test image folder and checks their exit codes, the debug lines
// they write and the processes they leave. The fixture sets the folder and empties the debug
// output, which is taken rather than just read, so a line turns up in one call only. A program
// started through sim::program::start can be waited for by its process; WinExec and ShellExecuteA
// hand back no process, so those tests poll instead.
class ProgramTest : public veska::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        sim::pnp::setImageDirectory(WIN32_TEST_IMAGE_DIR);
        // Throws away lines left from before, which would upset the exact comparisons below.
        sim::program::takeDebugOutput();
    }
    void TearDown() override {
        sim::pnp::setImageDirectory("");
        MachineTest::TearDown();
    }
    // Each call empties the output, so a caller that polls has to collect the results itself.
    static std::vector<std::string> Texts() {
        std::vector<std::string> out;
        for (const auto& line : sim::program::takeDebugOutput())
            out.push_back(line.text);
        return out;
    }
};

TEST_F(ProgramTest, AWideEntryRunsInANewProcessThatExitsWithIt) {
    PEPROCESS program = sim::program::start("win32_test_winmain.exe", "-tray now", SW_SHOWMINIMIZED);
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(sim::program::waitForExit(program));
    EXPECT_EQ(sim::program::exitCode(program), 42);
    EXPECT_EQ(sim::process::name(program), "win32_test_winmain.exe");
    EXPECT_TRUE(sim::process::exited(program));
    EXPECT_EQ(sim::process::handleCount(program), 0u); // its event was closed by the exit
    const auto lines = sim::program::takeDebugOutput();
    ASSERT_EQ(lines.size(), 1u);
    // The number is the show command passed to start: SW_SHOWMINIMIZED is 2.
    EXPECT_EQ(lines[0].text, "winmain[-tray now] 2 instance");
    EXPECT_EQ(lines[0].processId, sim::process::id(program));
    EXPECT_EQ(sim::program::live().programs, 0u);
}

TEST_F(ProgramTest, AMainEntryGetsItsArgumentsSplitAtBlanks) {
    // Quotes hold "b c" together and are removed, and the double blank makes no empty argument.
    // With the program's name first that gives four entries, which matches the exit code 4.
    PEPROCESS program = sim::program::start("win32_test_main", "a \"b c\"  d");
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(sim::program::waitForExit(program));
    EXPECT_EQ(sim::program::exitCode(program), 4);
    EXPECT_THAT(Texts(), ::testing::ElementsAre("main|win32_test_main|a|b c|d"));
}

TEST_F(ProgramTest, WinExecAndShellExecuteStartPrograms) {
    // WinExec reports success by a value above 31. The quoted part is the program and the rest its
    // command line.
    EXPECT_GT(WinExec("\"win32_test_winmain.exe\" from winexec", SW_SHOW), 31u);
    // ShellExecuteA reports success by a value above 32; the upper-case name shows that case does
    // not matter.
    EXPECT_GT(reinterpret_cast<std::intptr_t>(
                  ShellExecuteA(nullptr, nullptr, "WIN32_TEST_WINMAIN.EXE", "shell", nullptr, SW_SHOWNORMAL)),
              32);
    // The programs run on their own; wait until both reported.
    std::vector<std::string> texts;
    // Waits 2 ms a round for at most 1000 rounds, roughly two seconds, so a program that never
    // reports fails the comparison and does not hang the test.
    for (int i = 0; i < 1000 && texts.size() < 2; ++i) {
        for (const std::string& t : Texts())
            texts.push_back(t);
        if (texts.size() < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The two programs run independently, so their order is open. The numbers are the show
    // commands, SW_SHOW = 5 and SW_SHOWNORMAL = 1.
    EXPECT_THAT(texts, ::testing::UnorderedElementsAre("winmain[from winexec] 5 instance",
                                                       "winmain[shell] 1 instance"));
    // The program exists, so the refusal is about the "print" verb.
    EXPECT_EQ(reinterpret_cast<std::intptr_t>(
                  ShellExecuteA(nullptr, "print", "win32_test_winmain.exe", nullptr, nullptr, SW_SHOW)),
              SE_ERR_NOASSOC);
}

// A full path names a program only inside the image folder, however its separators are written.
TEST_F(ProgramTest, FullPathsInsideTheImageFolderStartPrograms) {
    const std::string folder = WIN32_TEST_IMAGE_DIR;
    std::string backslashed = folder + "/win32_test_winmain.exe";
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    // The same program by its .exe name, by its library file, with backslashes and in upper case.
    for (const std::string& path : {folder + "/win32_test_winmain.exe", folder + "/libwin32_test_winmain.so",
                                    backslashed, folder + "/WIN32_TEST_WINMAIN.EXE"}) {
        PEPROCESS program = sim::program::start(path, "full");
        ASSERT_NE(program, nullptr) << path;
        EXPECT_TRUE(sim::program::waitForExit(program));
        EXPECT_GT(WinExec(("\"" + path + "\" from winexec").c_str(), SW_SHOW), 31u) << path;
    }
    // The programs started by WinExec were not waited for, so this gives them time to end before
    // the fixture is torn down.
    for (int i = 0; i < 1000 && sim::program::live().programs != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Called only to empty the output these runs produced.
    Texts();
}

TEST_F(ProgramTest, NamesThatNameNoProgram) {
    const std::string folder = WIN32_TEST_IMAGE_DIR;
    const std::string outside = folder + "/../images/win32_test_main.exe";
    const std::string dotted = folder + "/./win32_test_main.exe";
    const std::string elsewhere = "/tmp/win32_test_main.exe";
    // A path with a "." step is refused although it leads into the image folder: such paths are
    // not simplified first.
    for (const char* name : {"nosuchprogram.exe", "../images/libwin32_test_main.so", "/bin/sh", ".hidden",
                             "win32_test_main;rm", "", outside.c_str(), dotted.c_str(), elsewhere.c_str()}) {
        EXPECT_EQ(sim::program::start(name), nullptr) << name;
        // The three ways to start a program refuse the same names, each with its own code: null,
        // ERROR_FILE_NOT_FOUND and SE_ERR_FNF.
        EXPECT_EQ(WinExec(name, SW_SHOW), ERROR_FILE_NOT_FOUND) << name;
        EXPECT_EQ(
            reinterpret_cast<std::intptr_t>(ShellExecuteA(nullptr, "open", name, nullptr, nullptr, SW_SHOW)),
            SE_ERR_FNF)
            << name;
    }
    // Answered differently from the names above: a bad program, not a missing one.
    EXPECT_EQ(WinExec("win32_test_noentry.exe", SW_SHOW), ERROR_BAD_FORMAT);
    // No refused start may leave a process behind.
    EXPECT_EQ(sim::process::live().processes, 0u);
}

} // namespace
} // namespace win32test

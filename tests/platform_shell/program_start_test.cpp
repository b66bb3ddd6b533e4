// Program start and the About dialog: the command line a started program sees and its split into
// arguments, the program's own file, local memory, and a modal dialog from the panel's template that
// the test closes through sim::desktop.
#include "tests/platform_shell/shell_fixture.h"

#include "platform/sim/desktop_pixels.h"
#include "platform/sim/pnp.h"
#include "platform/sim/program.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace shelltest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// These tests check how a command line is split, then start a real test program and read what it
// reports through its debug output and exit code. The splitting tests call the functions directly
// in the test's process, with Utf8 and Split turning the wide results into comparable strings. The
// started-program tests need the image directory set before the start, and wait for the program to
// exit or go idle before reading its state. Debug output is drained as it is read, so a check sees
// the lines said since the last one.
std::string Utf8(const char16_t* text) {
    std::string out;
    for (; *text != 0; ++text)
        out += static_cast<char>(*text < 0x80 ? *text : '?');
    return out;
}

// A refused line gives an empty list. Otherwise the arguments are copied out before LocalFree,
// since the array and its strings are one block released by a single call.
std::vector<std::string> Split(const char16_t* line, int* count) {
    LPWSTR* argv = CommandLineToArgvW(line, count);
    std::vector<std::string> out;
    if (argv == nullptr)
        return out;
    for (int n = 0; n < *count; ++n)
        out.push_back(Utf8(argv[n]));
    EXPECT_EQ(argv[*count], nullptr) << "a null follows the last argument";
    EXPECT_EQ(LocalFree(argv), nullptr);
    return out;
}

using ProgramStartTest = ShellTest;

TEST_F(ProgramStartTest, CommandLinesSplitByBlanksQuotesAndBackslashes) {
    struct Case {
        const char16_t* line;
        std::vector<std::string> arguments;
    };
    // Backslashes count only in front of a quote: a pair gives one backslash, and an odd one left
    // over makes the quote literal. So a\\"b c" gives a\b c, with the quote opening a quoted part,
    // while a\\\"b gives a\"b. The first argument follows simpler rules, with no escapes, which is
    // why C:\no"quote keeps its quote.
    const Case cases[] = {
        {uR"("C:\dir\audiopanel.exe" /default)", {R"(C:\dir\audiopanel.exe)", "/default"}},
        {u"audiopanel.exe \t/default   x  ", {"audiopanel.exe", "/default", "x"}},
        {u"p /DEFAULT", {"p", "/DEFAULT"}},
        {uR"(p "a b" c)", {"p", "a b", "c"}},
        {uR"(p a"b c"d e)", {"p", "ab cd", "e"}},
        {uR"(p "a""b")", {"p", R"(a"b)"}},
        {uR"(p "")", {"p", ""}},
        {uR"(p a\b c\\)", {"p", R"(a\b)", R"(c\\)"}},
        {uR"(p a\"b)", {"p", R"(a"b)"}},
        {uR"(p a\\"b c")", {"p", R"(a\b c)"}},
        {uR"(p a\\\"b)", {"p", R"(a\"b)"}},
        {uR"("C:\a dir\p" x)", {R"(C:\a dir\p)", "x"}},
        {uR"(C:\no"quote x)", {R"(C:\no"quote)", "x"}},
        {uR"(p "unclosed tail)", {"p", "unclosed tail"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.line));
        // Starting at -1 shows up a call that leaves the count unset.
        int count = -1;
        EXPECT_THAT(Split(c.line, &count), ElementsAreArray(c.arguments));
        EXPECT_EQ(count, static_cast<int>(c.arguments.size()));
    }
    // An empty line gives the program's file alone: the test's process is no program, so "".
    int count = -1;
    EXPECT_THAT(Split(u"", &count), ElementsAre(""));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(CommandLineToArgvW(u"p", nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(std::u16string(GetCommandLineW()), u"");

    // Local memory goes back once; a block that is not one is handed back.
    HLOCAL block = LocalAlloc(LMEM_ZEROINIT, 64);
    ASSERT_NE(block, nullptr);
    // Byte 63 is the last of the 64 asked for, so the zeroing must reach the end of the block.
    EXPECT_EQ(static_cast<const BYTE*>(block)[63], 0);
    EXPECT_EQ(LocalFree(block), nullptr);
    // LocalFree returns null on success and the handle on failure, so getting the block back means
    // it was refused.
    EXPECT_EQ(LocalFree(block), block);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
}

class StartedProgramTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        sim::pnp::setImageDirectory(SHELL_TEST_IMAGE_DIR);
        // Lines left over from earlier are thrown away before the test starts a program.
        sim::program::takeDebugOutput();
    }
    void TearDown() override {
        // The image directory is shared by the simulation and would otherwise carry over into
        // later tests.
        sim::pnp::setImageDirectory("");
        ShellTest::TearDown();
    }
    // Reading takes the output of every process and keeps the lines of one, so lines of other
    // programs are lost to later calls.
    static std::vector<std::string> said(PEPROCESS program) {
        std::vector<std::string> out;
        for (const auto& line : sim::program::takeDebugOutput())
            if (line.processId == sim::process::id(program))
                out.push_back(line.text);
        return out;
    }
};

TEST_F(StartedProgramTest, AProgramSeesItsCommandLineItsFileAndItsArguments) {
    PEPROCESS program = sim::program::start("shell_test_program.exe", "args \"two words\" /default");
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(sim::program::waitForExit(program));
    EXPECT_EQ(sim::program::exitCode(program), 4);
    const std::string file = std::string(SHELL_TEST_IMAGE_DIR) + "/shell_test_program.exe";
    // The raw line keeps its quotes, while the split list has "two words" without them as a single
    // argument. The program's path is put in front, quoted, though the start call gave just a file
    // name.
    EXPECT_THAT(said(program),
                ElementsAre("line \"" + file + "\" args \"two words\" /default",
                            "arguments args \"two words\" /default", "file " + file, "instance " + file,
                            "[0] " + file, "[1] args", "[2] two words", "[3] /default"));
}

TEST_F(StartedProgramTest, TheAboutDialogRunsUntilItsButtonEndsIt) {
    PEPROCESS program = sim::program::start("shell_test_program.exe", "about");
    ASSERT_NE(program, nullptr);
    // Should an expectation fail on the way, the program is ended rather than left in its dialog.
    struct EndIt {
        PEPROCESS program;
        // The destructor also runs when an ASSERT returns early. A wait of 0 merely asks whether
        // the program has ended, so one that has is left alone.
        ~EndIt() {
            if (!sim::program::waitForExit(program, 0))
                sim::process::exitProcess(program);
        }
    } endIt{program};
    // The program runs on its own, so its dialog can be relied on only once it has nothing left to
    // do but wait.
    ASSERT_TRUE(sim::desktop::waitIdle(program));
    const std::vector<sim::desktop::Dialog> open = sim::desktop::dialogs();
    ASSERT_EQ(open.size(), 1u);
    const HWND dialog = open[0].window;
    std::optional<sim::desktop::Window> d = sim::desktop::window(dialog);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->className, "#32770");
    EXPECT_TRUE(d->visible);
    // Dialog units scale with the font's base size, here 8 by 16: 280 * 8 / 4 = 560 across and 122
    // * 16 / 8 = 244 down.
    EXPECT_EQ(d->clientRect.right - d->clientRect.left, 560) << "280 dialog units";
    EXPECT_EQ(d->clientRect.bottom - d->clientRect.top, 244) << "122 dialog units";
    std::optional<sim::desktop::Window> owner = sim::desktop::window(open[0].owner);
    ASSERT_TRUE(owner.has_value());
    EXPECT_FALSE(owner->enabled) << "the owner is disabled while the dialog runs";
    EXPECT_THAT(said(program), ElementsAre("init 42"));
    ASSERT_TRUE(sim::desktop::writeWindowPng(dialog, SHELL_TEST_OUTPUT_DIR "/about_dialog.png"));

    // A button the procedure does not end it with leaves it running; Cancel ends it.
    EXPECT_TRUE(sim::desktop::pressDialogButton(dialog, 0x803E));
    EXPECT_EQ(sim::desktop::dialogs().size(), 1u);
    EXPECT_TRUE(sim::desktop::pressDialogButton(dialog, IDCANCEL));
    ASSERT_TRUE(sim::program::waitForExit(program));
    EXPECT_EQ(sim::program::exitCode(program), IDCANCEL);
    // The "init 42" line was drained above, so these are the lines said after it, in order: the
    // procedure ends the dialog, and the program then finds its owner enabled again.
    EXPECT_THAT(said(program), ElementsAre("end cancel", "owner enabled"));
    EXPECT_TRUE(sim::desktop::dialogs().empty());
    EXPECT_FALSE(sim::desktop::pressDialogButton(dialog, IDOK)) << "no longer a dialog";
}

TEST_F(ProgramStartTest, DialogsThatCannotBeMadeAnswerMinusOne) {
    // Returning FALSE leaves a message to the dialog's default handling; the dialogs here fail
    // before the procedure could matter.
    auto procedure = [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; };
    EXPECT_EQ(DialogBoxParamW(PanelResources(), MAKEINTRESOURCEW(999), nullptr, procedure, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    // Menus and dialogs are separate resource types, so 119 names a dialog template here and a
    // menu elsewhere. The template is valid, which leaves the bad owner as the cause of the
    // failure.
    EXPECT_EQ(
        DialogBoxParamW(PanelResources(), MAKEINTRESOURCEW(119), reinterpret_cast<HWND>(0x999), procedure, 0),
        -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(DialogBoxParamW(PanelResources(), MAKEINTRESOURCEW(119), nullptr, nullptr, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    const HWND plain = make();
    EXPECT_FALSE(EndDialog(plain, 1)) << "not a dialog";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    DestroyWindow(plain);
}

} // namespace
} // namespace shelltest

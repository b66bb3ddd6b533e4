// The resource compiler refuses scripts it cannot build faithfully, naming the script's line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace gditest {
namespace {

// What one run of the compiler left behind. The status is what pclose returns, a wait status and
// not a plain exit code, so it is compared only with 0; it is -1 when the command could not be
// started. The output holds standard output and standard error together.
struct Result {
    int status;
    std::string output;
};

Result Compile(const std::string& script) {
    const std::string folder = GDI_TEST_OUTPUT_DIR;
    const std::string path = folder + "/bad.res";
    // The temporary stream closes at the end of this statement, so the script is on disk before
    // the compiler reads it.
    std::ofstream(path, std::ios::trunc) << script;
    // Scripts name dot.png without a folder, so a copy is put beside them. Without
    // overwrite_existing the second call would throw.
    std::filesystem::copy_file(GDI_TEST_SOURCE_DIR "/dot.png", folder + "/dot.png",
                               std::filesystem::copy_options::overwrite_existing);
    const std::string command =
        std::string(GDI_TEST_RESCOMP) + " --output " + folder + "/bad.cpp " + path + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[256];
    // A line longer than 255 characters arrives in pieces, and appending joins them again.
    while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    const int status = pipe ? pclose(pipe) : -1;
    return {status, output};
}

TEST(ResourceCompiler, RefusesScriptsItCannotBuildFaithfully) {
    struct Case {
        const char* script;
        const char* message;
    };
    // Messages are matched in part, because a folder may stand before bad.res. Duplicates are
    // reported at the second definition. The fifth script names itself as the picture, a file that
    // exists but is no PNG.
    const Case cases[] = {
        {"bitmap \"A\" dot.png\nbitmap \"A\" dot.png\n", "bad.res:2: a second resource of this type named A"},
        {"string 1 \"x\"\nstring 1 \"y\"\n", "bad.res:2: a second string with id 1"},
        {"bitmap 0 dot.png\n", "bad.res:1: a name is"},
        {"bitmap \"A\" missing.png\n", "bad.res:1: cannot read"},
        {"bitmap \"A\" bad.res\n", "is not a PNG file"},
        {"menu 1\n  item \"x\" 5\n", "the menu has no end"},
        {"menu 1\n  popup \"p\"\n  end\nend\n", "bad.res:3: an empty menu"},
        {"menu 1\n  item \"x\" 5 bold\nend\n", "unknown menu option bold"},
        {"string 1 \"open\n", "unterminated string"},
        {"sound 1 x.wav\n", "unknown resource kind sound"},
        {"dialog 1 0 0 10 10\n  control \"STATIC\" 1\nend\n", "bad.res:2: a dialog holds"},
    };
    for (const Case& c : cases) {
        const Result r = Compile(c.script);
        // A command that never started also gives a non-zero status, but its output is empty and
        // fails the next check.
        EXPECT_NE(r.status, 0) << c.script;
        EXPECT_THAT(r.output, ::testing::HasSubstr(c.message)) << c.script;
    }
    // The same name for two types is fine.
    EXPECT_EQ(Compile("bitmap \"A\" dot.png\nicon \"A\" dot.png\n").status, 0);
}

} // namespace
} // namespace gditest

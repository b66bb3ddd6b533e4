// Images loaded into processes: which names resolve, the load count per process with its attach and
// detach, module file names, and what another process can do with a module it did not load.
#include "tests/platform_com/com_fixture.h"

#include <fstream>

namespace comtest {
namespace {

using LibraryLoadingTest = ComTest;

// Each row loads one name and compares the error. The dot-step row names the same file as the
// full-path row and is still refused, so a path is judged by its form and not just by the file it
// leads to.
TEST_F(LibraryLoadingTest, OnlyImagesInsideTheImageFolderLoad) {
    const std::string folder = COM_TEST_IMAGE_DIR;
    // Placed inside the image folder so that the name resolves and the load fails on the contents
    // instead. The temporary stream is closed at the end of the statement, so the text is on disk
    // before the loop.
    std::ofstream(folder + "/not_an_image.so") << "text\n";
    const struct {
        const char* name;
        std::string file;
        DWORD error; // ERROR_SUCCESS: it loads
    } table[] = {
        {"a file name", "libcom_test_plain.so", ERROR_SUCCESS},
        {"a full path", folder + "/libcom_test_plain.so", ERROR_SUCCESS},
        {"a name that is not there", "libmissing.so", ERROR_MOD_NOT_FOUND},
        {"a path out of the folder", folder + "/../images/libcom_test_plain.so", ERROR_MOD_NOT_FOUND},
        {"a path with a dot step", folder + "/./libcom_test_plain.so", ERROR_MOD_NOT_FOUND},
        {"a path elsewhere", "/usr/lib/x86_64-linux-gnu/libc.so.6", ERROR_MOD_NOT_FOUND},
        {"a relative path", "images/libcom_test_plain.so", ERROR_MOD_NOT_FOUND},
        {"a name with a backslash", "sub\\libcom_test_plain.so", ERROR_MOD_NOT_FOUND},
        {"a hidden name", ".libcom_test_plain.so", ERROR_MOD_NOT_FOUND},
        {"the folder itself", folder + "/", ERROR_MOD_NOT_FOUND},
        {"no name", "", ERROR_MOD_NOT_FOUND},
        {"a file that is no image", "not_an_image.so", ERROR_BAD_EXE_FORMAT},
        {"an image whose entry refuses", "libcom_test_refuses.so", ERROR_DLL_INIT_FAILED},
    };
    for (const auto& row : table) {
        // Clears the error of the previous row, so the value compared below comes from this load.
        SetLastError(0);
        HMODULE module = LoadLibraryA(row.file.c_str());
        if (row.error == ERROR_SUCCESS) {
            ASSERT_NE(module, nullptr) << row.name;
            EXPECT_TRUE(FreeLibrary(module)) << row.name;
        } else {
            EXPECT_EQ(module, nullptr) << row.name;
            EXPECT_EQ(GetLastError(), row.error) << row.name;
        }
        // Holds for both outcomes: a row that loads has freed its module again, and a refused
        // image, even one whose entry was already called, must not stay in the process's list.
        EXPECT_TRUE(sim::com::loadedModules(process_).empty()) << row.name;
    }
    EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
}

// The count goes 1, 2, 1, 0 over two loads and two frees. Texts appear only on the first load and
// the last free.
TEST_F(LibraryLoadingTest, ThePerProcessCountAttachesOnceAndDetachesAtTheLastFree) {
    HMODULE first = LoadLibraryA(kServerImage);
    ASSERT_NE(first, nullptr);
    HMODULE second = LoadLibraryA(sim::com::imagePath(kServerImage).c_str());
    EXPECT_EQ(second, first) << "the same module by its full path";
    // Two loads, but one attach. The server's static is built before the class init routine runs,
    // and the detach below goes in the reverse order.
    EXPECT_EQ(DebugTexts(), (std::vector<std::string>{"test server attached\n", "other class loading\n"}));
    EXPECT_EQ(sim::com::loadedModules(process_), std::vector<std::string>{sim::com::imagePath(kServerImage)});

    PEPROCESS other = sim::process::create("other");
    // The handle is a real module, but of the first process only, so each call made with it here
    // has to fail.
    sim::process::runInProcess(other, [&] {
        char path[256];
        SetLastError(0);
        EXPECT_EQ(GetModuleFileNameA(first, path, sizeof path), 0u);
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
        EXPECT_EQ(GetProcAddress(first, "DllMain"), nullptr);
        // The error left by the call before was ERROR_MOD_NOT_FOUND, so this value can only have
        // been set by GetProcAddress.
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(FreeLibrary(first)) << "not loaded in this process";
    });
    sim::process::exitProcess(other);

    EXPECT_NE(GetProcAddress(first, "DllGetClassObject"), nullptr);
    // A plain dlsym on a library handle also searches the libraries it depends on. The second name
    // makes sure that only the image's own exports are answered.
    const char* notExported[] = {"NoSuchRoutine", "CoInitialize" /* the platform's, which the image uses */};
    for (const char* name : notExported) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(first, name), nullptr) << name;
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND) << name;
    }
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_TRUE(DebugTexts().empty()) << "one load left";
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(DebugTexts(), (std::vector<std::string>{"other class unloading\n", "test server detached\n"}));
    // The count is already zero, so a further free must be refused and not taken below zero.
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(sim::com::live().modules, 0u);
}

TEST_F(LibraryLoadingTest, AModulesFileNameIsItsFullPath) {
    HMODULE module = LoadLibraryA(kServerImage);
    ASSERT_NE(module, nullptr);
    const std::string path = sim::com::imagePath(kServerImage);
    char text[512];
    // The returned length leaves out the terminator.
    EXPECT_EQ(GetModuleFileNameA(module, text, sizeof text), path.size());
    EXPECT_EQ(std::string(text), path);

    // With a path of n characters and a buffer of n bytes, n - 1 characters and a terminator are
    // written. The call then returns n, the buffer size, so the error code is what tells a cut
    // name from a whole one.
    const DWORD small = static_cast<DWORD>(path.size()); // no room for the terminator
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameA(module, text, small), small);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(text), path.substr(0, path.size() - 1));
    EXPECT_EQ(GetModuleFileNameA(module, text, 0), 0u);
    EXPECT_TRUE(FreeLibrary(module));
}

// The image is deliberately not freed. Ending the process and the machine must still run the class
// init routine and the destructor of the static, in the same order as a last FreeLibrary.
TEST_F(LibraryLoadingTest, ImagesAProcessLeavesLoadedAreDetachedAtShutdown) {
    ASSERT_NE(LoadLibraryA(kServerImage), nullptr);
    // Drops the attach texts, so the list compared below holds only what the exit and the shutdown
    // wrote.
    DebugTexts();
    current_.reset();
    sim::process::exitProcess(process_);
    shutDownMachine();
    std::vector<std::string> said;
    // Collected after the shutdown, so texts written at either step are included.
    for (const auto& line : sim::program::takeDebugOutput())
        said.push_back(line.text);
    EXPECT_EQ(said, (std::vector<std::string>{"other class unloading\n", "test server detached\n"}));
    EXPECT_EQ(sim::com::live().modules, 0u);
    // The process has exited, so the pointer must not be used after this point.
    process_ = nullptr;
}

TEST_F(LibraryLoadingTest, ProcessMemoryNamesOnlyTheCallingProcess) {
    int word = 5;
    int read = 0;
    // Starts at a value no call here would produce, so the check for 0 proves that the failing
    // call wrote the count.
    SIZE_T moved = 99;
    EXPECT_FALSE(ReadProcessMemory(reinterpret_cast<HANDLE>(0x44), &word, &read, sizeof read, &moved));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(moved, 0u);
    // A bad address must come back as an error and not as a fault in the test program.
    EXPECT_FALSE(ReadProcessMemory(GetCurrentProcess(), nullptr, &read, sizeof read, &moved));
    EXPECT_EQ(GetLastError(), ERROR_PARTIAL_COPY);
    EXPECT_FALSE(WriteProcessMemory(GetCurrentProcess(), nullptr, &word, sizeof word, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PARTIAL_COPY);
    // With a size of 0 the null address is never touched, so the same address that failed above
    // succeeds here.
    EXPECT_TRUE(ReadProcessMemory(GetCurrentProcess(), nullptr, &read, 0, nullptr)) << "nothing to copy";
    EXPECT_EQ(GetCurrentProcessId(), sim::process::id(process_));
}

} // namespace
} // namespace comtest

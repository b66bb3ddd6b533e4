// Runs veska-rig as a child process (see rig_runner.h).
#include "tests/e2e/rig_runner.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {
namespace {

// The folders the runs wrote into, removed when the test program ends.
class TempDirs : public testing::Environment {
public:
    // The list is a function-local static, so it is built on first use, whichever test asks for a
    // folder first. Folders stay until the program ends, which lets a later run reuse an earlier
    // run's outputDir.
    static std::vector<std::string>& made() {
        static std::vector<std::string> dirs;
        return dirs;
    }
    void TearDown() override {
        // With an error code, a folder that cannot be removed does not throw and the rest are
        // still tried.
        std::error_code ec;
        for (const std::string& dir : made())
            std::filesystem::remove_all(dir, ec);
        made().clear();
    }
};

// Registered during static initialisation, before the tests run; googletest owns the object and
// deletes it.
[[maybe_unused]] testing::Environment* const g_tempDirs = testing::AddGlobalTestEnvironment(new TempDirs);

} // namespace

std::string RigRun::line(const std::string& label) const {
    std::istringstream in(report);
    std::string l;
    // The label must begin the line: "frames played:" matches "frames played:   132300" and yields
    // "132300". A label with nothing after it gives the same "" as a missing one.
    while (std::getline(in, l))
        if (l.rfind(label, 0) == 0) {
            std::string rest = l.substr(label.size());
            const std::size_t start = rest.find_first_not_of(' ');
            return start == std::string::npos ? std::string() : rest.substr(start);
        }
    return {};
}

std::string makeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/veska-e2e-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char* made = mkdtemp(buffer.data());
    if (made == nullptr)
        return {};
    TempDirs::made().push_back(made);
    return made;
}

RigRun runRig(const std::vector<std::string>& args, std::string outputDir) {
    RigRun run;
    run.outputDir = outputDir.empty() ? makeTempDir() : outputDir;
    int pipeFds[2];
    // Without a folder or a pipe nothing is started, and exitStatus stays -1.
    if (run.outputDir.empty() || pipe(pipeFds) != 0)
        return run;
    std::vector<std::string> argv = {VESKA_RIG_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--out");
    argv.push_back(run.outputDir);
    // Standard error goes to a file beside the output (it is short; no second pipe to drain).
    const std::string errorsFile = run.outputDir + "/stderr.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        const int errFd = open(errorsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (errFd >= 0)
            dup2(errFd, STDERR_FILENO);
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        // These pointers reach into argv's strings, which must stay unchanged until execv.
        std::vector<char*> cargs;
        for (std::string& a : argv)
            cargs.push_back(a.data());
        cargs.push_back(nullptr);
        execv(cargs[0], cargs.data());
        // Reached only if execv failed; _exit skips the exit handlers and stdio buffers copied
        // from the test program.
        _exit(127);
    }
    // While the parent holds a write end, the read loop below never sees end of file.
    close(pipeFds[1]);
    char chunk[4096];
    ssize_t n;
    // Drained before waitpid, since a child blocked on a full pipe would never exit.
    while ((n = read(pipeFds[0], chunk, sizeof chunk)) > 0)
        run.report.append(chunk, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    // A failed fork or a child killed by a signal leaves exitStatus at -1.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.exitStatus = WEXITSTATUS(status);
    run.errors = fileHead(errorsFile, 1 << 16);
    return run;
}

long fileSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<long>(in.tellg()) : -1;
}

std::string fileHead(const std::string& path, std::size_t bytes) {
    std::ifstream in(path, std::ios::binary);
    std::string head(bytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(bytes));
    // Cut to what was read: a short file gives fewer bytes, a missing one "".
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
}

} // namespace e2e

// Programs: resolving a program name to its image, loading it, and running its entry on the first
// thread of a new process; WinExec and ShellExecuteA over that. Images stay loaded until the machine
// shuts down (after every user thread has ended), so that no thread runs code of a closed image.
#include "platform/win32/program_start.h"
#include "platform/kernel/internal/dispatcher.h"
#include "platform/kernel/internal/driver_loader.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/kernel/ob.h"
#include "platform/win32/internal/program_loader.h"
#include "platform/win32/internal/user_threads.h"
#include "platform/win32/last_error.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace {

using platform::win32::StartResult;
using platform::win32::ThreadBody;

using WinMainEntry = int (*)(HINSTANCE, HINSTANCE, LPWSTR, int);
using MainEntry = int (*)(int, char**);

struct Program {
    void* image;                // dlopen handle
    ThreadBody* thread;         // its first thread, referenced
    std::u16string path;        // the program's file: the image folder and the name it was started by
    std::u16string commandLine; // the path in double quotes, then the arguments after a blank
};

std::mutex g_lock;                       // guards g_programs
std::map<PEPROCESS, Program> g_programs; // programs started since boot

bool IsProgramName(const std::string& name) {
    if (name.empty() || name.front() == '.')
        return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// The folder part of a full path when it is the image folder, written either way ('/' or '\\', a
// trailing separator allowed) and without "." or ".." steps; *file receives the rest. False otherwise.
bool InImageFolder(const std::string& path, std::string* file) {
    std::string p = path;
    std::replace(p.begin(), p.end(), '\\', '/');
    const std::size_t slash = p.rfind('/');
    std::string folder = p.substr(0, slash);
    *file = p.substr(slash + 1);
    for (std::size_t at = 0; at <= folder.size();) {
        const std::size_t end = std::min(folder.find('/', at), folder.size());
        const std::string step = folder.substr(at, end - at);
        if (step == "." || step == "..")
            return false;
        at = end + 1;
    }
    std::string images = platform::loader::ImageDirectory();
    while (images.size() > 1 && images.back() == '/')
        images.pop_back();
    return folder == images;
}

// The image file of a program name (or of a full path inside the image folder), or "" when there is none.
std::string ImageOf(std::string name) {
    if (name.find_first_of("/\\") != std::string::npos) {
        std::string file;
        if (!InImageFolder(name, &file))
            return {};
        name = file;
    }
    if (!IsProgramName(name))
        return {};
    std::string lower = name;
    for (char& c : lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower.size() > 4 && lower.ends_with(".exe")) {
        name.resize(name.size() - 4);
        lower.resize(lower.size() - 4);
    }
    // Program names compare without regard to case; image files are looked for as named, then in
    // lower case.
    const std::string folder = platform::loader::ImageDirectory();
    // The image file itself may be named too.
    const std::string asNamed = lower.ends_with(".so") ? name : "lib" + name + ".so";
    for (const std::string& file :
         {asNamed, "lib" + name + ".so", name + ".so", "lib" + lower + ".so", lower + ".so"}) {
        const std::string path = folder + "/" + file;
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return path;
    }
    return {};
}

// argv of main: the program's name, then the arguments split at blanks (double quotes group).
std::vector<std::string> SplitArguments(const std::string& name, const std::string& arguments) {
    std::vector<std::string> argv{name};
    std::string current;
    bool quoted = false;
    bool any = false;
    for (char c : arguments) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (any)
                argv.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (any)
        argv.push_back(current);
    return argv;
}

void Boot() {
    std::lock_guard lock(g_lock);
    g_programs.clear();
}

// Runs after the user threads' shutdown (a lower order shuts down later).
void Shutdown() {
    std::map<PEPROCESS, Program> programs;
    {
        std::lock_guard lock(g_lock);
        programs.swap(g_programs);
    }
    for (auto& [process, program] : programs) {
        ObDereferenceObject(program.thread);
        dlclose(program.image);
    }
}

struct RegisterHook {
    RegisterHook() { platform::RegisterMachineHook({"programs", 515, &Boot, &Shutdown}); }
} g_hook;

// The first token of a command line (in double quotes or up to a blank) and the rest after blanks.
void SplitCommandLine(const std::string& line, std::string* name, std::string* rest) {
    std::size_t i = 0;
    if (!line.empty() && line[0] == '"') {
        const std::size_t close = line.find('"', 1);
        *name = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        i = close == std::string::npos ? line.size() : close + 1;
    } else {
        i = line.find_first_of(" \t");
        if (i == std::string::npos)
            i = line.size();
        *name = line.substr(0, i);
    }
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    *rest = line.substr(i);
}

} // namespace

namespace platform::win32 {

StartResult StartProgram(const std::string& name, const std::string& arguments, int show,
                         PEPROCESS* process) {
    *process = nullptr;
    const std::string path = ImageOf(name);
    if (path.empty())
        return StartResult::NotFound;
    void* image = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (image == nullptr)
        return StartResult::NoEntryPoint;
    auto winMain = reinterpret_cast<WinMainEntry>(dlsym(image, "wWinMain"));
    auto main = winMain ? nullptr : reinterpret_cast<MainEntry>(dlsym(image, "main"));
    if (winMain == nullptr && main == nullptr) {
        dlclose(image);
        return StartResult::NoEntryPoint;
    }
    ThreadBody* thread = NewThreadObject();
    PEPROCESS started = thread ? platform::process::CreateUserProcess(name) : nullptr;
    if (started == nullptr) {
        if (thread != nullptr)
            ObDereferenceObject(thread);
        dlclose(image);
        return StartResult::NoResources;
    }
    {
        std::string file = name;
        std::replace(file.begin(), file.end(), '\\', '/');
        file = file.substr(file.rfind('/') + 1);
        std::u16string programPath = utf16::FromUtf8(platform::loader::ImageDirectory() + "/" + file);
        std::u16string commandLine = u"\"" + programPath + u"\"";
        if (!arguments.empty())
            commandLine += u" " + utf16::FromUtf8(arguments);
        std::lock_guard lock(g_lock);
        g_programs[started] = Program{image, thread, std::move(programPath), std::move(commandLine)};
    }
    auto entry = [winMain, main, image, name, arguments, show]() -> DWORD {
        if (winMain != nullptr) {
            std::u16string line = utf16::FromUtf8(arguments);
            return static_cast<DWORD>(
                winMain(reinterpret_cast<HINSTANCE>(image), nullptr, line.data(), show));
        }
        std::vector<std::string> args = SplitArguments(name, arguments);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        return static_cast<DWORD>(main(static_cast<int>(args.size()), argv.data()));
    };
    RunUserThread(thread, started, entry, [started] { platform::process::ExitProcess(started); });
    *process = started;
    return StartResult::Started;
}

bool ProgramStarted(PEPROCESS process) {
    std::lock_guard lock(g_lock);
    return g_programs.count(process) != 0;
}

bool ProgramEnded(PEPROCESS process) {
    std::lock_guard lock(g_lock);
    auto it = g_programs.find(process);
    return it != g_programs.end() && dispatcher::ReadState(&it->second.thread->header) != 0;
}

std::optional<int> ProgramExitCode(PEPROCESS process) {
    std::lock_guard lock(g_lock);
    auto it = g_programs.find(process);
    if (it == g_programs.end() || dispatcher::ReadState(&it->second.thread->header) == 0)
        return std::nullopt;
    return static_cast<int>(
        std::atomic_ref<DWORD>(it->second.thread->exitCode).load(std::memory_order_acquire));
}

const char16_t* ProgramCommandLine(PEPROCESS process) {
    std::lock_guard lock(g_lock);
    auto it = g_programs.find(process);
    return it != g_programs.end() ? it->second.commandLine.c_str() : nullptr;
}

bool ProgramPath(PEPROCESS process, HMODULE module, std::u16string* path) {
    std::lock_guard lock(g_lock);
    auto it = g_programs.find(process);
    if (it == g_programs.end() || (module != nullptr && module != it->second.image))
        return false;
    *path = it->second.path;
    return true;
}

bool ForgetProgram(PEPROCESS process) {
    Program program{};
    {
        std::lock_guard lock(g_lock);
        auto it = g_programs.find(process);
        if (it == g_programs.end() || dispatcher::ReadState(&it->second.thread->header) == 0)
            return false;
        program = it->second;
        g_programs.erase(it);
    }
    ObDereferenceObject(program.thread);
    dlclose(program.image);
    return true;
}

std::size_t RunningPrograms() {
    std::lock_guard lock(g_lock);
    std::size_t running = 0;
    for (const auto& [process, program] : g_programs)
        running += dispatcher::ReadState(&program.thread->header) == 0 ? 1 : 0;
    return running;
}

} // namespace platform::win32

UINT WinExec(LPCSTR commandLine, UINT show) {
    if (commandLine == nullptr)
        return ERROR_FILE_NOT_FOUND;
    std::string name;
    std::string rest;
    SplitCommandLine(commandLine, &name, &rest);
    PEPROCESS process = nullptr;
    switch (platform::win32::StartProgram(name, rest, static_cast<int>(show), &process)) {
    case StartResult::Started:
        return 33;
    case StartResult::NotFound:
        return ERROR_FILE_NOT_FOUND;
    case StartResult::NoEntryPoint:
        return ERROR_BAD_FORMAT;
    case StartResult::NoResources:
        break;
    }
    return 0;
}

HINSTANCE ShellExecuteA(HWND, LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR, INT show) {
    std::intptr_t answer = SE_ERR_FNF;
    if (operation != nullptr && std::string(operation) != "open") {
        answer = SE_ERR_NOASSOC;
    } else if (file != nullptr) {
        PEPROCESS process = nullptr;
        switch (platform::win32::StartProgram(file, parameters ? parameters : "", show, &process)) {
        case StartResult::Started:
            answer = 42;
            break;
        case StartResult::NotFound:
            answer = SE_ERR_FNF;
            break;
        case StartResult::NoEntryPoint:
            answer = SE_ERR_BAD_FORMAT;
            break;
        case StartResult::NoResources:
            answer = SE_ERR_OOM;
            break;
        }
    }
    return reinterpret_cast<HINSTANCE>(answer);
}

// The control API of the user-mode layer (contract in program.h).
#include "platform/sim/program.h"
#include "platform/kernel/internal/process_threads.h"
#include "platform/kernel/process.h"
#include "platform/win32/internal/program_loader.h"
#include "platform/win32/internal/user_accounting.h"
#include "platform/win32/internal/user_threads.h"

#include <chrono>
#include <thread>

namespace sim::program {

PEPROCESS start(const std::string& imageName, const std::string& commandLine, int showCommand) {
    // Null remains the answer unless StartProgram writes a process through the pointer, which is
    // how a failed start shows.
    PEPROCESS process = nullptr;
    platform::win32::StartProgram(imageName, commandLine, showCommand, &process);
    return process;
}

bool waitForExit(PEPROCESS program, std::uint32_t realTimeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(realTimeoutMs);
    // The program's end is tested before the deadline, so a timeout of 0 still makes one check.
    // Polling follows host time, not machine time.
    while (!platform::win32::ProgramEnded(program)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::optional<int> exitCode(PEPROCESS program) {
    return platform::win32::ProgramExitCode(program);
}

bool forget(PEPROCESS program) {
    return platform::win32::ForgetProgram(program);
}

std::vector<DebugLine> takeDebugOutput() {
    std::vector<DebugLine> out;
    // Each text is moved, not copied, into this interface's own line type, and the order is kept.
    for (platform::win32::DebugLine& line : platform::win32::TakeDebugOutput())
        out.push_back({line.processId, std::move(line.text)});
    return out;
}

Live live() {
    // The values are matched to Live by position, so their order here must follow the struct's.
    return Live{platform::win32::RunningUserThreads(), platform::win32::RunningPrograms(),
                platform::win32::LiveDeviceInfoSets(), platform::win32::TimerPeriodsHeld(),
                platform::win32::LivePreparsedData()};
}

Live live(PEPROCESS process) {
    // The process id comes as a pointer-sized handle, so it goes through an integer of that size
    // before it is narrowed to 32 bits.
    const auto id = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetProcessId(process)));
    // A missing exit code alone does not prove that a program is running: a forgotten program has
    // none either. ProgramStarted settles that case.
    const bool running = exitCode(process) == std::nullopt && platform::win32::ProgramStarted(process);
    return Live{platform::process::LiveThreads(process), running ? 1u : 0u,
                platform::win32::LiveDeviceInfoSets(), platform::win32::TimerPeriodsHeld(id),
                platform::win32::LivePreparsedData()};
}

} // namespace sim::program

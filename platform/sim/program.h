// Control API of the user-mode layer, for the rig and tests: starting programs in new simulated
// processes and waiting for them, the debug output that user-mode code wrote, and the accounting of
// what user mode holds (threads, device information sets, timer resolution requests, HID preparsed data).
//
// A program is an image in the image folder (sim::pnp::imageDirectory()) with a wWinMain or main entry
// (platform/win32/program_start.h names the rules). Programs started since boot are remembered until
// the machine shuts down; the shutdown waits for every user thread to end first.
#pragma once

#include "platform/kernel/io_types.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::program {

// Starts the program named imageName ("audiopanel.exe", "audiopanel") with commandLine as its arguments
// and answers its new process, or null when there is no such program, the image has no entry point, or
// resources are out. The entry runs on the process's first thread; the call returns at once.
PEPROCESS start(const std::string& imageName, const std::string& commandLine = "", int showCommand = 1);
// Waits up to realTimeoutMs of real time until the program's entry has returned and its process has
// exited; true when it has.
bool waitForExit(PEPROCESS program, std::uint32_t realTimeoutMs = 10000);
// The entry's answer once it has returned.
std::optional<int> exitCode(PEPROCESS program);
// Forgets a program that has ended, so that its process and first thread records go now rather than
// at shutdown (exitCode answers nothing for it afterwards); false when it had not ended.
bool forget(PEPROCESS program);

// The strings written with OutputDebugStringA/W since the last call, oldest first.
struct DebugLine {
    std::uint32_t processId;
    std::string text; // UTF-8
};
std::vector<DebugLine> takeDebugOutput();

struct Live {
    std::size_t threads;        // user threads running (CreateThread, programs' first threads)
    std::size_t programs;       // programs whose entry has not returned
    std::size_t deviceInfoSets; // not destroyed (of the whole machine)
    long timerPeriods;          // timeBeginPeriod requests not yet ended
    std::size_t preparsedData;  // HID preparsed data not freed (of the whole machine)
};
// What the whole machine's user mode holds.
Live live();
// What one process holds: its own threads still running, 1 while it is a program whose entry has not
// returned, its timer periods (also after it exited: what it left).
Live live(PEPROCESS process);

} // namespace sim::program

// Platform-internal: started programs (program_start.cpp), for WinExec, ShellExecuteA and the sim API.
// Not for system code.
#pragma once

#include "platform/win32/win_types.h"

#include <optional>
#include <string>

namespace platform::win32 {

enum class StartResult { Started, NotFound, NoEntryPoint, NoResources };

// Starts the program named `name` (see program_start.h) with its arguments; *process receives its
// process on success.
StartResult StartProgram(const std::string& name, const std::string& arguments, int show, PEPROCESS* process);
// True once the program's entry has returned and its process has exited.
bool ProgramEnded(PEPROCESS process);
// True when process is a program started since boot.
bool ProgramStarted(PEPROCESS process);
std::optional<int> ProgramExitCode(PEPROCESS process);
std::size_t RunningPrograms();
// The command line of a started program (its path in double quotes, then its arguments), kept until the
// program is forgotten (after it ended) or the machine shuts down; null for a process that is not one.
const char16_t* ProgramCommandLine(PEPROCESS process);
// The path of the program's file (the image folder and the name it was started by) when module is null
// or the program's own image; false otherwise or for a process that is not a program.
bool ProgramPath(PEPROCESS process, HMODULE module, std::u16string* path);
// Drops the record of a program that has ended (its first thread's reference, its image); false when
// it is not a program or has not ended.
bool ForgetProgram(PEPROCESS process);

} // namespace platform::win32

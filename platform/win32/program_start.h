// Starting programs. A program is an image (a shared library in the image folder) whose entry point is
//     extern "C" int wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int show)
// or, failing that, main(int argc, char** argv). A start makes a new simulated process named after the
// image, runs the entry on a thread of that process and returns at once; when the entry returns, the
// process exits (closing the handles it still has). A program is named by its file name, e.g.
// "audiopanel.exe": the image is "lib<name>.so" (or "<name>.so") in the image folder, ".exe" dropped,
// letters compared without regard to case; or by a full path whose folder is the image folder ('/' or
// '\\' separators, no "." or ".." steps), e.g. the image folder's path + "/audiopanel.exe". Any other
// folder, a leading dot, or characters outside letters, digits, '_', '-' and '.' name no program.
#pragma once

#include "platform/win32/win_types.h"
#include "platform/win32/window_layout.h" // the SW_ show commands a program is started with

// commandLine: the program name (optionally in double quotes), then its arguments. Above 31 on success;
// else ERROR_FILE_NOT_FOUND (no such program), ERROR_BAD_FORMAT (the image has no entry point) or 0 (out
// of resources).
UINT WinExec(LPCSTR commandLine, UINT show);

// What ShellExecuteA answers below 33 (the value is the answer, cast to HINSTANCE).
inline constexpr std::intptr_t SE_ERR_FNF = 2;
inline constexpr std::intptr_t SE_ERR_OOM = 8;
inline constexpr std::intptr_t SE_ERR_NOASSOC = 31;
inline constexpr std::intptr_t SE_ERR_BAD_FORMAT = 11;

// Starts the program `file` with `parameters` as its command line (after its name). operation null or
// "open"; anything else answers SE_ERR_NOASSOC. The window and the folder are not used. Above 32 on
// success, else one of the SE_ERR_ values.
HINSTANCE ShellExecuteA(HWND window, LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                        INT show);

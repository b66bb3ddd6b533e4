// Loading images into the calling process: what an in-process server (a COM class's image) is to its
// client. Each simulated process has its own set of loaded images with a load count each. The first
// load of an image in a process maps it and calls its entry
//     extern "C" BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
// (when it exports one) with DLL_PROCESS_ATTACH in the loading thread, the process current; the load
// that brings the count back to 0 calls it with DLL_PROCESS_DETACH and unmaps the image. An image's
// globals are one set for every process of the machine (the OS process shares them): an image that
// keeps per-process state keeps it per attach. The entry runs under the loader's lock, which it may
// take again (a load from inside an entry) but must not wait for on another thread.
//
// Images are files in the image folder (sim::pnp::imageDirectory()): a name without a folder is looked
// up there; a full path must name a file inside that folder, without "." or ".." steps. Anything else
// names no image. Images still loaded when the machine shuts down are detached and unmapped then.
#pragma once

#include "platform/win32/win_types.h"

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;

using FARPROC = std::intptr_t (*)();

// The image's module handle (the same value in every process), or null with the last error:
// ERROR_MOD_NOT_FOUND (no such image), ERROR_BAD_EXE_FORMAT (the file is not an image),
// ERROR_DLL_INIT_FAILED (its entry answered FALSE to the attach; the image is not loaded).
HMODULE LoadLibraryA(LPCSTR fileName);
// FALSE with ERROR_INVALID_HANDLE for a module that is not loaded in the calling process.
BOOL FreeLibrary(HMODULE module);
// The exported routine, or null: ERROR_INVALID_HANDLE (module not loaded in the calling process),
// ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
// The full path the module was loaded from, terminated, and its length; a null module, or a program's
// own instance, names the program's file (the image folder and the name it was started by). A buffer of
// size characters too small for it receives the first size - 1 characters and a terminator; the answer
// is then size, with ERROR_INSUFFICIENT_BUFFER. 0 with ERROR_MOD_NOT_FOUND for a module not loaded in
// the calling process (and for a null module in a process that is not a started program).
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

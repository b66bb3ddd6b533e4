// LoadLibraryA, FreeLibrary, GetProcAddress and GetModuleFileNameA/W: a table per process of the images
// it loaded, over the host's dynamic loader (which maps each file once for the OS process).
#include "platform/win32/modules.h"
#include "platform/kernel/internal/driver_loader.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/kernel/ob.h"
#include "platform/kernel/process.h"
#include "platform/win32/internal/loaded_modules.h"
#include "platform/win32/internal/program_loader.h"
#include "platform/win32/internal/status_errors.h"
#include "platform/win32/last_error.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

using DllEntry = BOOL (*)(HINSTANCE, DWORD, LPVOID);

struct LoadedImage {
    void* image; // the dynamic loader's handle: the module handle
    std::string path;
    ULONG loads;
    std::uint64_t order; // when it was first loaded in the process
};

struct ProcessImages {
    std::map<void*, LoadedImage> images;
};

// The loader's lock: guards g_processes and g_nextOrder, and is held while an entry runs (an entry
// may load or free images of its own process).
std::recursive_mutex g_loaderLock;
std::map<PEPROCESS, ProcessImages> g_processes; // each key holds a reference on its process
std::uint64_t g_nextOrder = 0;

bool HasDotStep(const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string step = path.substr(start, end - start);
        if (step == "." || step == ".." || (step.empty() && start != 0 && end != path.size()))
            return true;
        start = end + 1;
    }
    return false;
}

// The file a name stands for, or "" when it names no image.
std::string Resolve(LPCSTR fileName) {
    if (fileName == nullptr || *fileName == '\0')
        return {};
    const std::string name = fileName;
    const std::string folder = platform::loader::ImageDirectory();
    std::string path;
    if (name.find('/') == std::string::npos) {
        if (name.front() == '.' || name.find('\\') != std::string::npos)
            return {};
        path = folder + "/" + name;
    } else {
        if (name.front() != '/' || HasDotStep(name) || name.size() <= folder.size() + 1 ||
            name.compare(0, folder.size() + 1, folder + "/") != 0)
            return {};
        path = name;
    }
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : std::string();
}

bool SameFile(const char* a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return a != nullptr && stat(a, &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The routine the image itself exports under name, or null (the dynamic loader also finds the
// routines of the libraries the image uses, which are not the image's exports).
void* Export(void* image, const std::string& path, const char* name) {
    void* routine = name != nullptr ? dlsym(image, name) : nullptr;
    Dl_info info{};
    if (routine == nullptr || dladdr(routine, &info) == 0 || !SameFile(info.dli_fname, path))
        return nullptr;
    return routine;
}

DllEntry EntryOf(void* image, const std::string& path) {
    return reinterpret_cast<DllEntry>(Export(image, path, "DllMain"));
}

// The calling process's record of module, or null. With g_loaderLock held.
LoadedImage* Find(PEPROCESS process, HMODULE module) {
    auto p = g_processes.find(process);
    if (p == g_processes.end())
        return nullptr;
    auto it = p->second.images.find(module);
    return it == p->second.images.end() ? nullptr : &it->second;
}

// Drops module's record from process (after its detach). With g_loaderLock held.
void Forget(PEPROCESS process, HMODULE module) {
    auto p = g_processes.find(process);
    if (p == g_processes.end())
        return;
    p->second.images.erase(module);
    if (p->second.images.empty()) {
        g_processes.erase(p);
        ObDereferenceObject(process);
    }
}

void Boot() {
    std::lock_guard lock(g_loaderLock);
    g_nextOrder = 0;
}

// Detaches and unmaps what processes still hold, each in its own process.
void Shutdown() {
    std::lock_guard lock(g_loaderLock);
    while (!g_processes.empty()) {
        PEPROCESS process = g_processes.begin()->first;
        auto& images = g_processes.begin()->second.images;
        void* image = images.begin()->first;
        const std::string path = images.begin()->second.path;
        const PEPROCESS saved = platform::process::BoundProcess();
        platform::process::SetBoundProcess(process);
        if (DllEntry entry = EntryOf(image, path))
            entry(static_cast<HINSTANCE>(image), DLL_PROCESS_DETACH, nullptr);
        platform::process::SetBoundProcess(saved);
        dlclose(image);
        Forget(process, static_cast<HMODULE>(image));
    }
}

struct RegisterHook {
    // After the programs' shutdown (a lower order shuts down later): no user thread runs any more.
    RegisterHook() { platform::RegisterMachineHook({"loaded images", 512, &Boot, &Shutdown}); }
} g_hook;

} // namespace

namespace platform::win32 {

std::vector<std::string> LoadedModules(PEPROCESS process) {
    std::lock_guard lock(g_loaderLock);
    std::vector<const LoadedImage*> sorted;
    auto p = g_processes.find(process);
    if (p != g_processes.end())
        for (const auto& [image, loaded] : p->second.images)
            sorted.push_back(&loaded);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->order < b->order; });
    std::vector<std::string> paths;
    for (const LoadedImage* loaded : sorted)
        paths.push_back(loaded->path);
    return paths;
}

std::size_t LoadedModuleCount() {
    std::lock_guard lock(g_loaderLock);
    std::size_t count = 0;
    for (const auto& [process, images] : g_processes)
        count += images.images.size();
    return count;
}

} // namespace platform::win32

HMODULE LoadLibraryA(LPCSTR fileName) {
    const std::string path = Resolve(fileName);
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard lock(g_loaderLock);
    PEPROCESS process = PsGetCurrentProcess();
    void* image = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (image == nullptr) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    const auto module = static_cast<HMODULE>(image);
    if (LoadedImage* loaded = Find(process, module)) {
        dlclose(image); // the process's record holds the loader's first mapping
        ++loaded->loads;
        return module;
    }
    if (g_processes.find(process) == g_processes.end())
        ObReferenceObject(process);
    g_processes[process].images[image] = LoadedImage{image, path, 1, g_nextOrder++};
    DllEntry entry = EntryOf(image, path);
    if (entry != nullptr && entry(module, DLL_PROCESS_ATTACH, nullptr) == FALSE) {
        Forget(process, module);
        dlclose(image);
        SetLastError(ERROR_DLL_INIT_FAILED);
        return nullptr;
    }
    return module;
}

BOOL FreeLibrary(HMODULE module) {
    std::lock_guard lock(g_loaderLock);
    PEPROCESS process = PsGetCurrentProcess();
    LoadedImage* loaded = Find(process, module);
    if (loaded == nullptr)
        return platform::win32::FailWithError(ERROR_INVALID_HANDLE);
    if (--loaded->loads > 0)
        return TRUE;
    void* image = loaded->image;
    if (DllEntry entry = EntryOf(image, loaded->path))
        entry(module, DLL_PROCESS_DETACH, nullptr);
    Forget(process, module);
    dlclose(image);
    return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    std::lock_guard lock(g_loaderLock);
    const LoadedImage* loaded = Find(PsGetCurrentProcess(), module);
    if (loaded == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* routine = Export(module, loaded->path, name);
    if (routine == nullptr)
        SetLastError(ERROR_PROC_NOT_FOUND);
    return reinterpret_cast<FARPROC>(routine);
}

namespace {

// The file of module in the calling process: null or a program's own instance names the program's file.
bool ModulePath(HMODULE module, std::u16string* path) {
    if (platform::win32::ProgramPath(PsGetCurrentProcess(), module, path))
        return true;
    std::lock_guard lock(g_loaderLock);
    const LoadedImage* loaded = Find(PsGetCurrentProcess(), module);
    if (loaded == nullptr)
        return false;
    *path = platform::utf16::FromUtf8(loaded->path);
    return true;
}

// Copies text into a buffer of size units the way the module name calls answer.
template <typename Unit>
DWORD AnswerPath(const std::basic_string<Unit>& path, Unit* fileName, DWORD size) {
    if (size == 0 || fileName == nullptr) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() >= size) {
        std::memcpy(fileName, path.data(), (size - 1) * sizeof(Unit));
        fileName[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(fileName, path.c_str(), (path.size() + 1) * sizeof(Unit));
    return static_cast<DWORD>(path.size());
}

} // namespace

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
    std::u16string path;
    if (!ModulePath(module, &path)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return AnswerPath(platform::utf16::ToUtf8(path.data(), path.size()), fileName, size);
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    std::u16string path;
    if (!ModulePath(module, &path)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return AnswerPath(path, fileName, size);
}

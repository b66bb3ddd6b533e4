// The component object model's library: per thread an initialisation count, per process the servers
// it loaded (one LoadLibraryA reference each, kept until the server allows its unload). Creation runs
// under one lock for the machine, taken again by a server that creates objects of other servers while
// it creates its own.
#include "platform/com/com_runtime.h"
#include "platform/com/class_factory.h"
#include "platform/com/internal/com_state.h"
#include "platform/com/internal/system_classes.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/ob.h"
#include "platform/kernel/process.h"
#include "platform/win32/modules.h"
#include "platform/win32/registry.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using GetClassObjectEntry = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
using CanUnloadNowEntry = HRESULT (*)();

struct ProcessServers {
    std::size_t initializedThreads = 0;
    std::map<std::string, HMODULE> servers; // image path -> module, one load each
};

// Guards g_processes; held while a server is loaded, asked or unloaded.
std::recursive_mutex g_lock;
std::map<PEPROCESS, ProcessServers> g_processes; // each key holds a reference on its process
// Bumped at every boot: a thread's initialisation counts only on the machine it was made on.
std::atomic<std::uint64_t> g_machine{1};

struct ThreadInit {
    std::uint64_t machine = 0;
    unsigned count = 0;
    PEPROCESS process = nullptr;
};
thread_local ThreadInit t_init;

bool ThreadInitialized() {
    return t_init.count > 0 && t_init.machine == g_machine.load(std::memory_order_relaxed);
}

// A routine the image exports, as the type it has.
template <class Routine>
Routine Exported(HMODULE module, const char* name) {
    return reinterpret_cast<Routine>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

struct SystemClass {
    CLSID clsid;
    platform::com::SystemClassCreate create;
};
// Filled by static initialisers before any machine runs; read only afterwards.
std::vector<SystemClass>& SystemClasses() {
    static std::vector<SystemClass> classes;
    return classes;
}

platform::com::SystemClassCreate SystemClassOf(REFCLSID clsid) {
    for (const SystemClass& c : SystemClasses()) {
        if (c.clsid == clsid)
            return c.create;
    }
    return nullptr;
}

// With g_lock held.
ProcessServers& RecordOf(PEPROCESS process) {
    auto it = g_processes.find(process);
    if (it == g_processes.end()) {
        ObReferenceObject(process);
        it = g_processes.emplace(process, ProcessServers{}).first;
    }
    return it->second;
}

// With g_lock held: drops the record once it holds nothing.
void Tidy(PEPROCESS process) {
    auto it = g_processes.find(process);
    if (it != g_processes.end() && it->second.initializedThreads == 0 && it->second.servers.empty()) {
        g_processes.erase(it);
        ObDereferenceObject(process);
    }
}

// The image the class entry of clsid names, or "".
std::string ServerImage(REFCLSID clsid) {
    OLECHAR wide[39];
    StringFromGUID2(clsid, wide, 39);
    std::string key = "CLSID\\";
    for (int i = 0; i < 38; ++i)
        key += static_cast<char>(wide[i]);
    key += "\\InprocServer32";
    HKEY entry = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &entry) != ERROR_SUCCESS)
        return {};
    std::string image;
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExA(entry, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size > 1) {
        image.resize(size);
        if (RegQueryValueExA(entry, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(image.data()), &size) ==
            ERROR_SUCCESS)
            image.resize(size - 1);
        else
            image.clear();
    }
    RegCloseKey(entry);
    return image;
}

// The calling process's module of the server image, loading it when needed. With g_lock held.
HRESULT Server(const std::string& image, HMODULE* module) {
    ProcessServers& record = RecordOf(PsGetCurrentProcess());
    auto it = record.servers.find(image);
    if (it != record.servers.end()) {
        *module = it->second;
        return S_OK;
    }
    HMODULE loaded = LoadLibraryA(image.c_str());
    if (loaded == nullptr)
        return CO_E_DLLNOTFOUND;
    if (GetProcAddress(loaded, "DllGetClassObject") == nullptr) {
        FreeLibrary(loaded);
        return CO_E_ERRORINDLL;
    }
    record.servers.emplace(image, loaded);
    *module = loaded;
    return S_OK;
}

// Unloads the process's servers that allow it. With g_lock held, the process current.
void FreeUnused(PEPROCESS process) {
    auto it = g_processes.find(process);
    if (it == g_processes.end())
        return;
    auto& servers = it->second.servers;
    for (auto s = servers.begin(); s != servers.end();) {
        auto canUnload = Exported<CanUnloadNowEntry>(s->second, "DllCanUnloadNow");
        if (canUnload != nullptr && canUnload() == S_OK) {
            FreeLibrary(s->second);
            s = servers.erase(s);
        } else {
            ++s;
        }
    }
    Tidy(process);
}

void Boot() {
    g_machine.fetch_add(1, std::memory_order_relaxed);
}

// Gives the loads back that processes still hold (the loaded images' own shutdown detaches them).
void Shutdown() {
    std::lock_guard lock(g_lock);
    for (auto& [process, record] : g_processes) {
        const PEPROCESS saved = platform::process::BoundProcess();
        platform::process::SetBoundProcess(process);
        for (auto& [image, module] : record.servers)
            FreeLibrary(module);
        platform::process::SetBoundProcess(saved);
        ObDereferenceObject(process);
    }
    g_processes.clear();
    g_machine.fetch_add(1, std::memory_order_relaxed);
}

struct RegisterHook {
    // Before the loaded images' shutdown (512), after the programs' (515).
    RegisterHook() { platform::RegisterMachineHook({"component object model", 513, &Boot, &Shutdown}); }
} g_hook;

} // namespace

namespace platform::com {

std::vector<std::string> LoadedServers(PEPROCESS process) {
    std::lock_guard lock(g_lock);
    std::vector<std::string> images;
    auto it = g_processes.find(process);
    if (it != g_processes.end())
        for (const auto& [image, module] : it->second.servers)
            images.push_back(image);
    return images;
}

std::size_t LoadedServerCount() {
    std::lock_guard lock(g_lock);
    std::size_t count = 0;
    for (const auto& [process, record] : g_processes)
        count += record.servers.size();
    return count;
}

std::size_t InitializedThreads() {
    std::lock_guard lock(g_lock);
    std::size_t count = 0;
    for (const auto& [process, record] : g_processes)
        count += record.initializedThreads;
    return count;
}

} // namespace platform::com

HRESULT CoInitialize(LPVOID reserved) {
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

HRESULT CoInitializeEx(LPVOID, DWORD) {
    if (ThreadInitialized()) {
        ++t_init.count;
        return S_FALSE;
    }
    std::lock_guard lock(g_lock);
    t_init = ThreadInit{g_machine.load(std::memory_order_relaxed), 1, PsGetCurrentProcess()};
    ++RecordOf(t_init.process).initializedThreads;
    return S_OK;
}

void CoUninitialize() {
    if (!ThreadInitialized() || --t_init.count > 0)
        return;
    std::lock_guard lock(g_lock);
    PEPROCESS process = t_init.process;
    t_init = ThreadInit{};
    auto it = g_processes.find(process);
    if (it == g_processes.end() || --it->second.initializedThreads > 0)
        return;
    const PEPROCESS saved = platform::process::BoundProcess();
    platform::process::SetBoundProcess(process);
    FreeUnused(process);
    platform::process::SetBoundProcess(saved);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD classContext, REFIID iid, LPVOID* object) {
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (!ThreadInitialized())
        return CO_E_NOTINITIALIZED;
    if ((classContext & CLSCTX_INPROC_SERVER) == 0)
        return REGDB_E_CLASSNOTREG;
    if (platform::com::SystemClassCreate create = SystemClassOf(clsid))
        return create(outer, iid, object);
    const std::string image = ServerImage(clsid);
    if (image.empty())
        return REGDB_E_CLASSNOTREG;
    std::lock_guard lock(g_lock);
    HMODULE module = nullptr;
    HRESULT hr = Server(image, &module);
    if (FAILED(hr))
        return hr;
    auto getClassObject = Exported<GetClassObjectEntry>(module, "DllGetClassObject");
    IClassFactory* factory = nullptr;
    hr = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<LPVOID*>(&factory));
    if (FAILED(hr))
        return hr;
    if (factory == nullptr)
        return E_UNEXPECTED;
    hr = factory->CreateInstance(outer, iid, object);
    factory->Release();
    return hr;
}

void platform::com::RegisterSystemClass(const CLSID& clsid, SystemClassCreate create) {
    SystemClasses().push_back({clsid, create});
}

void CoFreeUnusedLibraries() {
    std::lock_guard lock(g_lock);
    FreeUnused(PsGetCurrentProcess());
}

// The kit's module records, one per process the image is attached to, and the image's exported
// entries.
#include "platform/com/kit_module.h"
#include "platform/win32/current_process.h"
#include "platform/win32/modules.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace comkit {
namespace {

// Guards g_records (not the records' counts, which are atomic, nor their statics, which only the
// attach and the detach of their own process touch).
std::mutex g_lock;
std::map<DWORD, std::unique_ptr<ModuleRecord>> g_records; // by process id

// The image's per-process statics in their order of definition. Built before main or the image's
// load returns, so only static initialisation adds to it.
std::vector<ProcessStaticBase*>& Statics() {
    static std::vector<ProcessStaticBase*> statics;
    return statics;
}

ModuleRecord* Find(DWORD process) {
    std::lock_guard lock(g_lock);
    auto it = g_records.find(process);
    return it == g_records.end() ? nullptr : it->second.get();
}

void DestroyStatics(ModuleRecord& record, std::size_t built) {
    while (built > 0) {
        --built;
        Statics()[built]->destroy(record.statics[built]);
        record.statics[built] = nullptr;
    }
}

BOOL Attach(HINSTANCE instance) {
    const DWORD process = GetCurrentProcessId();
    ModuleRecord* record = nullptr;
    {
        std::lock_guard lock(g_lock);
        auto& slot = g_records[process];
        if (slot)
            return TRUE; // attached already
        slot = std::make_unique<ModuleRecord>();
        record = slot.get();
    }
    record->instance = instance;
    record->statics.assign(Statics().size(), nullptr);
    std::size_t built = 0;
    try {
        for (; built < Statics().size(); ++built)
            record->statics[built] = Statics()[built]->construct();
    } catch (...) {
        DestroyStatics(*record, built);
        std::lock_guard lock(g_lock);
        g_records.erase(process);
        return FALSE;
    }
    for (int i = 0; i < g_cTemplates; ++i)
        if (g_Templates[i].init != nullptr)
            g_Templates[i].init(TRUE, g_Templates[i].classId);
    return TRUE;
}

void Detach() {
    const DWORD process = GetCurrentProcessId();
    ModuleRecord* record = Find(process);
    if (record == nullptr)
        return;
    for (int i = 0; i < g_cTemplates; ++i)
        if (g_Templates[i].init != nullptr)
            g_Templates[i].init(FALSE, g_Templates[i].classId);
    DestroyStatics(*record, record->statics.size());
    // Objects still alive keep pointing at the record: it stays (they are leaked with it).
    if (record->objects.load(std::memory_order_acquire) == 0) {
        std::lock_guard lock(g_lock);
        g_records.erase(process);
    }
}

} // namespace

ModuleRecord& CurrentModule() {
    ModuleRecord* record = Find(GetCurrentProcessId());
    if (record == nullptr) {
        std::fprintf(stderr, "COM kit: the server image was reached in process %u, which never loaded it\n",
                     GetCurrentProcessId());
        std::abort();
    }
    return *record;
}

ProcessStaticBase::ProcessStaticBase() : slot_(Statics().size()) {
    Statics().push_back(this);
}

} // namespace comkit

BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH)
        return comkit::Attach(instance);
    if (reason == DLL_PROCESS_DETACH)
        comkit::Detach();
    return TRUE;
}

HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object) {
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (iid != IID_IClassFactory && iid != IID_IUnknown)
        return E_NOINTERFACE;
    for (int i = 0; i < g_cTemplates; ++i) {
        if (*g_Templates[i].classId != clsid)
            continue;
        auto* factory = new (std::nothrow) CClassFactory(&g_Templates[i]);
        if (factory == nullptr)
            return E_OUTOFMEMORY;
        factory->AddRef();
        *object = static_cast<IClassFactory*>(factory);
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT DllCanUnloadNow() {
    const comkit::ModuleRecord& module = comkit::CurrentModule();
    return module.objects.load(std::memory_order_acquire) == 0 &&
                   module.locks.load(std::memory_order_acquire) == 0
               ? S_OK
               : S_FALSE;
}

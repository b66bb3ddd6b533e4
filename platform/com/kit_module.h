// The COM kit's module support, compiled into every in-process server image: the image's exported
// entries (DllMain, DllGetClassObject, DllCanUnloadNow) and its state per process.
//
// An image's globals are one set for the whole machine, but each process that loads the server must
// have a module of its own, as each process of the platform maps its own copy of an image. So the kit
// keeps one module record per process the image is attached to (DllMain with DLL_PROCESS_ATTACH, which
// the loader calls before any other code of the image runs in that process): the module instance, the
// count of live kit objects and the count of server locks, and the image's per-process statics
// (ProcessStatic), built at the attach in the order they are defined and destroyed at the detach in
// the reverse order.
//
// The image defines the factory template table (kit_factory.h: g_Templates, g_cTemplates).
#pragma once

#include "platform/com/kit_factory.h"
#include "platform/win32/win_types.h"

#include <atomic>
#include <cstddef>
#include <vector>

#define COMKIT_EXPORT extern "C" __attribute__((visibility("default")))

// The image's entries, as the loader and the component object model's library call them. DllMain
// answers FALSE when a per-process static cannot be built (the attach then leaves nothing behind).
COMKIT_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
// A new class factory, referenced once, for a class of the template table: E_POINTER without object,
// E_NOINTERFACE unless iid is IID_IClassFactory or IID_IUnknown, CLASS_E_CLASSNOTAVAILABLE for a class
// not in the table, E_OUTOFMEMORY.
COMKIT_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object);
// S_OK when the calling process's module has no live kit object (factories count) and no server lock;
// else S_FALSE.
COMKIT_EXPORT HRESULT DllCanUnloadNow();

namespace comkit {

struct ModuleRecord {
    HINSTANCE instance = nullptr;
    std::atomic<LONG> objects{0}; // live CBaseObjects
    std::atomic<LONG> locks{0};   // LockServer(TRUE) not yet given back
    std::vector<void*> statics;   // the ProcessStatics' objects, by slot
};

// The calling process's module record. Reaching the image's code in a process it was never attached to
// is a fault of the loader's user: the call reports it and ends the program.
ModuleRecord& CurrentModule();
inline HINSTANCE ModuleInstance() {
    return CurrentModule().instance;
}

class ProcessStaticBase {
public:
    ProcessStaticBase(const ProcessStaticBase&) = delete;
    ProcessStaticBase& operator=(const ProcessStaticBase&) = delete;

    virtual void* construct() = 0;
    virtual void destroy(void* object) = 0;

protected:
    // Takes the next slot: defined at namespace scope, statics are built in their order of definition.
    ProcessStaticBase();
    ~ProcessStaticBase() = default;
    std::size_t slot_;
};

// One T per process the image is attached to, default-constructed at the attach. operator* finds the
// calling process's T (a lookup under a lock: code on a hot path keeps the reference it got).
template <class T>
class ProcessStatic final : public ProcessStaticBase {
public:
    ProcessStatic() = default;
    T& operator*() const { return *static_cast<T*>(CurrentModule().statics[slot_]); }
    T* operator->() const { return &**this; }

private:
    void* construct() override { return new T(); }
    void destroy(void* object) override { delete static_cast<T*>(object); }
};

} // namespace comkit

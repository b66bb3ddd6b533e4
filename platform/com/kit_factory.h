// The COM kit's class factory and the factory template table through which an in-process server names
// its classes. The image defines the table:
//     const CFactoryTemplate g_Templates[] = {{u"name", &CLSID_x, &X::CreateInstance, nullptr}};
//     const int g_cTemplates = 1;
// DllGetClassObject (kit_module.h) hands out a CClassFactory for a class id of the table; the factory's
// CreateInstance calls the entry's create function with the outer unknown and the address of an
// HRESULT, and asks the new object's non-delegating unknown for the interface wanted.
#pragma once

#include "platform/com/class_factory.h"
#include "platform/com/kit_object_base.h"

// Creates one object (its CUnknown part) or answers null when memory is out; may report a failure of
// its constructor in *hr (which the factory sets to S_OK before the call).
using CreateFunction = CUnknown* (*)(IUnknown* outer, HRESULT* hr);
// Called with TRUE when the image is attached to a process and with FALSE when it is detached.
using InitRoutine = void (*)(BOOL loading, const CLSID* clsid);

struct CFactoryTemplate {
    const WCHAR* name;
    const CLSID* classId;
    CreateFunction create;
    InitRoutine init; // may be null
};

extern const CFactoryTemplate g_Templates[];
extern const int g_cTemplates;

class CClassFactory final : public IClassFactory, public CBaseObject {
public:
    explicit CClassFactory(const CFactoryTemplate* entry);

    // IID_IUnknown and IID_IClassFactory.
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // E_POINTER without object; CLASS_E_NOAGGREGATION for an outer unknown that asks for anything but
    // IID_IUnknown; E_OUTOFMEMORY when the create function answers null; a failure its constructor
    // reported; else what the new object's NonDelegatingQueryInterface answers (a refused query
    // destroys the object again).
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    // Counts in the module's server locks.
    HRESULT LockServer(BOOL lock) override;

private:
    const CFactoryTemplate* entry_;
    comkit::RefCount refs_;
};

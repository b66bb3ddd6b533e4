// CBaseObject's count in its module, CUnknown's non-delegating unknown, GetInterface.
#include "platform/com/kit_object_base.h"
#include "platform/com/kit_module.h"

// Counts each kit object in the module of the process that constructs it, and gives an aggregated
// CUnknown a reference count and identity separate from its outer object's.
CBaseObject::CBaseObject(const char* name) : name_(name), module_(&comkit::CurrentModule()) {
    module_->objects.fetch_add(1, std::memory_order_relaxed);
}

CBaseObject::~CBaseObject() {
    // Release pairs with the acquire in ObjectsActive: whoever reads the lowered count also sees
    // the derived destructors' writes.
    module_->objects.fetch_sub(1, std::memory_order_release);
}

LONG CBaseObject::ObjectsActive() {
    return comkit::CurrentModule().objects.load(std::memory_order_acquire);
}

CUnknown::CUnknown(const char* name, IUnknown* outer, HRESULT*)
    : CBaseObject(name), owner_(outer != nullptr ? outer : &face_) {}

HRESULT CUnknown::NonDelegatingQueryInterface(REFIID iid, void** object) {
    if (object == nullptr)
        return E_POINTER;
    // Answers face_, not owner_: an outer object's reference must count here, not on itself.
    if (iid == IID_IUnknown)
        return GetInterface(&face_, object);
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef() {
    return refs_.add();
}

ULONG CUnknown::NonDelegatingRelease() {
    const ULONG left = refs_.release();
    if (left == 0)
        delete this;
    // left is a local, so it is still readable after the delete.
    return left;
}

HRESULT GetInterface(IUnknown* unknown, void** object) {
    if (object == nullptr)
        return E_POINTER;
    *object = unknown;
    unknown->AddRef();
    return S_OK;
}

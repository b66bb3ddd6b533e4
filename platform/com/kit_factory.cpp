// CClassFactory: creation through the template table's entry, server locks in the module.
#include "platform/com/kit_factory.h"
#include "platform/com/kit_module.h"

CClassFactory::CClassFactory(const CFactoryTemplate* entry) : CBaseObject("class factory"), entry_(entry) {}

HRESULT CClassFactory::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory)
        return GetInterface(this, object);
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CClassFactory::AddRef() {
    return refs_.add();
}

ULONG CClassFactory::Release() {
    const ULONG left = refs_.release();
    if (left == 0)
        delete this;
    return left;
}

HRESULT CClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    // An aggregate's inner object is reached through its non-delegating unknown only.
    if (outer != nullptr && iid != IID_IUnknown)
        return CLASS_E_NOAGGREGATION;
    HRESULT hr = S_OK;
    CUnknown* created = entry_->create(outer, &hr);
    if (created == nullptr)
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    // Referenced for the query, so that a refused query, or a failure the constructor reported,
    // destroys it through its own count.
    created->NonDelegatingAddRef();
    if (SUCCEEDED(hr))
        hr = created->NonDelegatingQueryInterface(iid, object);
    created->NonDelegatingRelease();
    return hr;
}

HRESULT CClassFactory::LockServer(BOOL lock) {
    if (lock != FALSE)
        comkit::CurrentModule().locks.fetch_add(1, std::memory_order_relaxed);
    else
        comkit::CurrentModule().locks.fetch_sub(1, std::memory_order_relaxed);
    return S_OK;
}

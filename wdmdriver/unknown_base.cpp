// UnknownBase (unknown_base.h).
#include "wdmdriver/unknown_base.h"

#include "platform/kernel/ke.h"

// Counts an object's references and routes its interfaces' IUnknown calls. The delegating methods
// choose the outer unknown when there is one, otherwise the non-delegating methods, which work on
// references_. The count starts at 0, so the creator must take the first reference.
NTSTATUS UnknownBase::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (iid == IID_IUnknown) {
        *object = static_cast<INonDelegatingUnknown*>(this);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG UnknownBase::NonDelegatingAddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&references_));
}

ULONG UnknownBase::NonDelegatingRelease() {
    const LONG count = InterlockedDecrement(&references_);
    if (count != 0)
        return static_cast<ULONG>(count);
    InterlockedExchange(&references_, 1); // guards against a second destruction
    // No member may be touched after this, hence the literal result.
    delete this;
    return 0;
}

NTSTATUS UnknownBase::DelegatingQueryInterface(REFIID iid, PVOID* object) {
    return outer_ != nullptr ? outer_->QueryInterface(iid, object) : NonDelegatingQueryInterface(iid, object);
}

ULONG UnknownBase::DelegatingAddRef() {
    return outer_ != nullptr ? outer_->AddRef() : NonDelegatingAddRef();
}

ULONG UnknownBase::DelegatingRelease() {
    return outer_ != nullptr ? outer_->Release() : NonDelegatingRelease();
}

NTSTATUS UnknownBase::Answer(PUNKNOWN iface, PVOID* object) {
    *object = iface;
    // Counting through the interface puts the reference where that interface's later Release will
    // look for it.
    iface->AddRef();
    return STATUS_SUCCESS;
}

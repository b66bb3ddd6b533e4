// IUnknown, the interface every object of the component object model offers: interface queries and
// reference counts, with its published interface id; and INonDelegatingUnknown, the same three
// operations as an object that can live inside another (aggregation) offers them on itself while its
// IUnknown forwards to the outer object. The slots are in the published order; a class implements them
// as virtual functions, so the first slots of every interface table are QueryInterface, AddRef and
// Release. One definition for the whole tree, user mode and kernel code alike (freestanding).
#pragma once

#include "platform/com/com_types.h"

// {00000000-0000-0000-C000-000000000046}. Defined once, in the platform library: two definitions of
// one interface id would leave one part of the tree comparing against the wrong value.
extern const IID IID_IUnknown;

class IUnknown {
public:
    // S_OK with *object the interface (referenced once) when the object offers it; else E_NOINTERFACE
    // with *object null. E_POINTER for a null object pointer.
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    // The new reference count (for diagnostics only).
    virtual ULONG AddRef() = 0;
    // The new reference count; the object is gone once it reaches 0.
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

class INonDelegatingUnknown {
public:
    virtual HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};

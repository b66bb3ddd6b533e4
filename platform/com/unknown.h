// IUnknown, the interface every object of the component object model offers: interface queries and
// reference counts, with its published interface id. The slots are in the published order; a class
// implements them as virtual functions, so the first slots of every interface table are
// QueryInterface, AddRef and Release. Freestanding: kernel code may include it.
#pragma once

#include "platform/com/com_types.h"

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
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

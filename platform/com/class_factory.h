// IClassFactory, the interface through which an in-process server creates its objects, with its
// published interface id.
#pragma once

#include "platform/com/unknown.h"
#include "platform/win32/win_types.h"

// {00000001-0000-0000-C000-000000000046}
inline constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class IClassFactory : public IUnknown {
public:
    // Creates one object and answers its interface iid (S_OK), or a failure with *object null. A
    // non-null outer asks for an object inside an aggregate, which must then be asked for IID_IUnknown.
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    // TRUE keeps the server loaded while no object is alive; FALSE gives one such lock up again.
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

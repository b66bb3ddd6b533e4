// COM conventions of kernel code, as Port Class and its adapter drivers use them: interfaces are
// abstract classes whose first three operations are those of IUnknown; QueryInterface answers an
// NTSTATUS (STATUS_SUCCESS with a referenced pointer, or an error with a null pointer); reference
// counts are interlocked; an object created for a caller is handed out with one reference, which the
// caller gives back with Release. An object that can live inside another (aggregation) also offers
// INonDelegatingUnknown, whose operations act on the object itself while its IUnknown forwards to the
// outer object.
//
// Interfaces and records cross only between our own images, so slot order is the order declared here.
// IRQL: AddRef and Release at <= DISPATCH_LEVEL; QueryInterface at <= DISPATCH_LEVEL unless an
// interface says otherwise.
#pragma once

#include "platform/kernel/nt_types.h"

using REFIID = const GUID&;
using REFCLSID = const GUID&;
using REFGUID = const GUID&;

// {02C8A827-61D0-4993-843C-3BB56D39EC0B}
inline constexpr GUID IID_IUnknown = {
    0x02C8A827, 0x61D0, 0x4993, {0x84, 0x3C, 0x3B, 0xB5, 0x6D, 0x39, 0xEC, 0x0B}};

struct IUnknown {
    virtual NTSTATUS QueryInterface(REFIID iid, PVOID* object) = 0;
    virtual ULONG AddRef() = 0;  // the new count
    virtual ULONG Release() = 0; // the new count; 0 when the object went

protected:
    ~IUnknown() = default; // objects go through Release only
};
using PUNKNOWN = IUnknown*;

struct INonDelegatingUnknown {
    virtual NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};
using PNONDELEGATINGUNKNOWN = INonDelegatingUnknown*;

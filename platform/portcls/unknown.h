// COM conventions of kernel code, as Port Class and its adapter drivers use them, over the tree's one
// IUnknown (platform/com/unknown.h): interfaces are abstract classes whose first three operations are
// those of IUnknown; QueryInterface answers an NTSTATUS (the same 32-bit type as an HRESULT):
// STATUS_SUCCESS with a referenced pointer, or an error with a null pointer; reference counts are
// interlocked; an object created for a caller is handed out with one reference, which the caller gives
// back with Release. An object that can live inside another (aggregation) also offers
// INonDelegatingUnknown, whose operations act on the object itself while its IUnknown forwards to the
// outer object.
//
// Interfaces and records cross only between our own images, so slot order is the order declared.
// IRQL: AddRef and Release at <= DISPATCH_LEVEL; QueryInterface at <= DISPATCH_LEVEL unless an
// interface says otherwise.
#pragma once

#include "platform/com/unknown.h"
#include "platform/kernel/nt_types.h"

static_assert(sizeof(HRESULT) == sizeof(NTSTATUS));

using PUNKNOWN = IUnknown*;
using PNONDELEGATINGUNKNOWN = INonDelegatingUnknown*;

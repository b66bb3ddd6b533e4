// Platform-internal: the common head of the kernel's objects. An object is one nonpaged pool block: the
// head, then the body that callers see (16-byte aligned). The head holds the object's type and its
// reference count; the last ObDereferenceObject runs the type's destroy routine on the body and frees the
// block. Not for system code.
#pragma once

#include "platform/kernel/nt_types.h"

#include <cstddef>

namespace platform::ob {

struct ObjectType {
    const char* name;
    // Called once, when the last reference goes, before the block is freed (may be null). Runs at the
    // IRQL of the last ObDereferenceObject (<= DISPATCH_LEVEL).
    void (*destroy)(void* body);
};

// A zeroed body of bodySize bytes with one reference, from nonpaged pool under poolTag; null when the
// pool is out. <= DISPATCH_LEVEL.
void* CreateObject(const ObjectType* type, std::size_t bodySize, ULONG poolTag);
// The object's type, or null when body is not an object with the common head.
const ObjectType* TypeOf(const void* body);
// The references held now (0 when body is not an object).
LONG ReferenceCount(const void* body);

} // namespace platform::ob

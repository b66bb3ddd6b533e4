// References on the kernel's objects. Every object the object manager knows (device and driver objects
// now; events, processes and threads as they join) starts with a common head that holds its type and a
// reference count; ObReferenceObject and ObDereferenceObject work on any of them, and the object goes
// when its last reference does. A pointer that is not such an object is reported by the verifier.
#pragma once

#include "platform/kernel/nt_types.h"

// <= DISPATCH_LEVEL.
void ObReferenceObject(PVOID object);
// <= DISPATCH_LEVEL.
void ObDereferenceObject(PVOID object);
inline void ObfReferenceObject(PVOID object) {
    ObReferenceObject(object);
}
inline void ObfDereferenceObject(PVOID object) {
    ObDereferenceObject(object);
}

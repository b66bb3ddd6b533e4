// Platform-internal: classes the platform serves itself, without a server image (the audio endpoint
// enumerator, for one). CoCreateInstance makes their objects directly, in the calling process, before it
// looks for a class entry in the registry. Not for system code.
#pragma once

#include "platform/com/unknown.h"

namespace platform::com {

// Makes an object of the class and answers its interface iid in *object (never null on entry).
using SystemClassCreate = HRESULT (*)(IUnknown* outer, REFIID iid, void** object);

// Registered once per class, from a static initialiser of the area that serves it.
void RegisterSystemClass(const CLSID& clsid, SystemClassCreate create);

} // namespace platform::com

// Platform-internal: setting the calling thread's IRQL directly, for the platform's own threads (a DPC
// processor runs at DISPATCH_LEVEL, the clock raises while it fires timers). Not for system code.
#pragma once

#include "platform/kernel/nt_types.h"

#include <cstdint>

namespace platform::irql {

void Set(KIRQL irql);

// A token that names the calling thread, never 0 (the owner word of a spin lock).
std::uintptr_t ThreadToken();

} // namespace platform::irql

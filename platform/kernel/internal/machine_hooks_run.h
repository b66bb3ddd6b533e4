// Platform-internal: the machine hooks' registry as sim::Machine runs it. Not for system code.
#pragma once

namespace platform::hooks {

// Boots every registered hook in ascending order.
void BootAll();
// Shuts down, in descending order, the hooks that BootAll booted.
void ShutdownAll();

} // namespace platform::hooks

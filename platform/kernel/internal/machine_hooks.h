// Platform-internal: how the platform's areas (I/O manager, registry, USB bus, processes, ...) keep
// per-machine state. Each area registers a hook from a static initialiser of its own file; booting a
// sim::Machine runs every boot routine in ascending order, tearing it down runs the shutdown routines in
// descending order. Not for system code.
#pragma once

namespace platform {

struct MachineHook {
    const char* name;
    int order;          // kernel core 0..99, I/O manager 100.., USB 200.., processes 300.., PnP 400..
    void (*boot)();     // may be null
    void (*shutdown)(); // may be null
};

void RegisterMachineHook(const MachineHook& hook);

} // namespace platform

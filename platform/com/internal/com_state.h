// Platform-internal: what the component object model's library holds (com_runtime.cpp), for the sim
// API. Not for system code.
#pragma once

#include "platform/kernel/io_types.h"

#include <cstddef>
#include <string>
#include <vector>

namespace platform::com {

// The images of the servers process holds loaded.
std::vector<std::string> LoadedServers(PEPROCESS process);
// Servers loaded, counted once per process; threads initialised and not yet uninitialised.
std::size_t LoadedServerCount();
std::size_t InitializedThreads();

} // namespace platform::com

// Platform-internal: the images loaded into processes (modules.cpp), for the sim API. Not for system
// code.
#pragma once

#include "platform/kernel/io_types.h"

#include <cstddef>
#include <string>
#include <vector>

namespace platform::win32 {

// The full paths of the images loaded in process, in load order.
std::vector<std::string> LoadedModules(PEPROCESS process);
// Images loaded, counted once per process that holds them.
std::size_t LoadedModuleCount();

} // namespace platform::win32

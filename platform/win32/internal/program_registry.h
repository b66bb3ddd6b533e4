// Platform-internal: what the sim API sees of programs' registry writes (registry.cpp). Not for system
// code.
#pragma once

#include "platform/win32/registry.h"

#include <cstddef>
#include <string>

namespace platform::win32::registry {

// Programs' value writes (RegSetValueExW) and key creations fail with error from now on; ERROR_SUCCESS
// lets them succeed again. Reset at every boot.
void FailProgramWrites(LSTATUS error);
// RegSetValueExW calls on the value (keyPath absolute, "\Registry\..."), failed ones included, since boot.
std::size_t ProgramWrites(const std::u16string& keyPath, const std::u16string& name);

} // namespace platform::win32::registry

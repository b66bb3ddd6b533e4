// Platform-internal: where DbgPrint's messages go (read through platform/sim/kernel_log.h). Not for
// system code.
#pragma once

#include <cstdint>
#include <string>

namespace platform::klog {

void Append(std::uint32_t component, std::uint32_t level, std::string text);
// Machine boot: a fresh log.
void Reset();

} // namespace platform::klog

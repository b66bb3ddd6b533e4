// The machine's kernel handles, for the rig and tests: what is open now, or what the last machine left
// open when it shut down.
#pragma once

#include <cstddef>
#include <string>

namespace sim::kernel_handles {

// Handles open now; after a machine shut down, the handles it left open.
std::size_t openCount();
// A printable list of those handles by type ("" when none).
std::string report();

} // namespace sim::kernel_handles

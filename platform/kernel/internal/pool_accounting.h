// Platform-internal: the pool's accounting and fault injection behind platform/sim/pool.h, and the
// machine's reset of the pool. Not for system code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::pool {

struct TagUsage {
    std::string tag;           // four characters as they read ("Zel5"; "None" for untagged)
    std::uint64_t allocations; // blocks outstanding
    std::uint64_t bytes;       // bytes outstanding
};

std::vector<TagUsage> Outstanding();
std::uint64_t OutstandingBytes();
std::string Report();
void FailNthAllocation(std::uint64_t n);
void FailTag(std::uint32_t tag);
void ClearFaults();
// Machine boot: gives back what the previous machine left allocated and starts the accounting afresh.
void Boot();

} // namespace platform::pool

// Pool accounting and low-resource fault injection, for the rig and tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::pool {

struct TagUsage {
    std::string tag;           // four characters as they read ("Zel5"; "None" for untagged)
    std::uint64_t allocations; // blocks outstanding
    std::uint64_t bytes;       // bytes outstanding
};

// What is allocated now, by tag (tags with nothing outstanding are left out).
std::vector<TagUsage> outstanding();
std::uint64_t outstandingBytes();
// A printable report of outstanding allocations by tag ("" when nothing is left).
std::string report();

// Fail the n-th allocation from now (1 = the next one), whatever its tag.
void failNthAllocation(std::uint64_t n);
// Fail every allocation carrying this tag until cleared.
void failTag(const std::string& tag);
void clearFaults();

} // namespace sim::pool

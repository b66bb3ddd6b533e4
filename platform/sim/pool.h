// Pool accounting and low-resource fault injection, for the rig and tests.
#pragma once

#include "platform/kernel/internal/pool_accounting.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim::pool {

// tag (four characters as they read, "None" for untagged), allocations and bytes outstanding.
using TagUsage = platform::pool::TagUsage;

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

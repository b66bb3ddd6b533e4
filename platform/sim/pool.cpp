// sim::pool: the pool's accounting and fault injection, for tests and the rig.
#include "platform/sim/pool.h"

#include "platform/kernel/internal/pool_accounting.h"

namespace sim::pool {

std::vector<TagUsage> outstanding() {
    return platform::pool::Outstanding();
}

std::uint64_t outstandingBytes() {
    return platform::pool::OutstandingBytes();
}

std::string report() {
    return platform::pool::Report();
}

void failNthAllocation(std::uint64_t n) {
    platform::pool::FailNthAllocation(n);
}

// Packs the first character into the lowest byte: "AB" gives 0x41 | 0x42 << 8 = 0x4241. Characters
// past the fourth are ignored, and missing ones leave zero bytes. The unsigned char cast stops
// characters above 0x7F from sign-extending over the other bytes.
void failTag(const std::string& tag) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4 && i < tag.size(); ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(tag[i])) << (8 * i);
    platform::pool::FailTag(value);
}

void clearFaults() {
    platform::pool::ClearFaults();
}

} // namespace sim::pool

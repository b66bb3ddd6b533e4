// The real-time clock's tick lateness (see internal/tick_lateness.h). The histogram counts lateness in
// microseconds: exact below 128 us, then 64 buckets per power of two (a bucket's width is 1/64 of
// its lower edge), up to 2^40 us; beyond that everything lands in the last bucket.
#include "platform/kernel/internal/tick_lateness.h"

#include <algorithm>
#include <atomic>
#include <bit>

namespace platform::lateness {
namespace {

constexpr unsigned kExact = 128;    // buckets 0..127: that many microseconds
constexpr unsigned kPerOctave = 64; // buckets per power of two above
constexpr unsigned kOctaves = 34;   // 2^7 .. 2^40 us
constexpr unsigned kBuckets = kExact + kPerOctave * kOctaves;

std::atomic<std::uint64_t> g_buckets[kBuckets];
std::atomic<std::uint64_t> g_ticks{0};
std::atomic<std::int64_t> g_maxNs{0};

unsigned BucketOf(std::uint64_t us) {
    if (us < kExact)
        return static_cast<unsigned>(us);
    const unsigned shift = static_cast<unsigned>(std::bit_width(us)) - 7; // us >> shift in [64, 128)
    const unsigned bucket = kExact + (shift - 1) * kPerOctave + static_cast<unsigned>((us >> shift) - 64);
    return std::min(bucket, kBuckets - 1);
}

std::int64_t LowerEdgeNs(unsigned bucket) {
    if (bucket < kExact)
        return static_cast<std::int64_t>(bucket) * 1000;
    const unsigned shift = (bucket - kExact) / kPerOctave + 1;
    const std::uint64_t mantissa = (bucket - kExact) % kPerOctave + 64;
    return static_cast<std::int64_t>(mantissa << shift) * 1000;
}

} // namespace

void Reset() {
    for (auto& b : g_buckets)
        b.store(0, std::memory_order_relaxed);
    g_maxNs.store(0, std::memory_order_relaxed);
    g_ticks.store(0, std::memory_order_release);
}

void Record(std::int64_t lateNs) {
    const std::int64_t ns = std::max<std::int64_t>(lateNs, 0);
    g_buckets[BucketOf(static_cast<std::uint64_t>(ns) / 1000)].fetch_add(1, std::memory_order_relaxed);
    if (ns > g_maxNs.load(std::memory_order_relaxed))
        g_maxNs.store(ns, std::memory_order_relaxed);
    g_ticks.fetch_add(1, std::memory_order_release);
}

Summary Read() {
    Summary s;
    s.ticks = g_ticks.load(std::memory_order_acquire);
    s.maxNs = g_maxNs.load(std::memory_order_relaxed);
    if (s.ticks == 0)
        return s;
    // The ranks of the median and the 99th percentile among the ticks, counted from 1.
    const std::uint64_t medianRank = (s.ticks + 1) / 2;
    const std::uint64_t p99Rank = std::max<std::uint64_t>(1, (s.ticks * 99 + 99) / 100);
    std::uint64_t seen = 0;
    bool medianFound = false;
    for (unsigned b = 0; b < kBuckets; ++b) {
        seen += g_buckets[b].load(std::memory_order_relaxed);
        if (!medianFound && seen >= medianRank) {
            s.medianNs = LowerEdgeNs(b);
            medianFound = true;
        }
        if (seen >= p99Rank) {
            s.p99Ns = LowerEdgeNs(b);
            break;
        }
    }
    return s;
}

} // namespace platform::lateness

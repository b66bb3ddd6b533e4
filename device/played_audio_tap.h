// The hand-off of what the device's DAC plays to a reader outside the device: a ring of frames with a
// fixed room, one writer (the device, at the end of each bus frame, under its lock, at DISPATCH_LEVEL on
// a DPC thread) and one reader (a thread of the rig's or a test's). The writer never allocates, waits or
// touches a file: frames that find no room are counted as dropped, and the reader sees a gap there.
//
// Indices count frames since the tap was made and never wrap in practice (64 bits); a slot is
// index % room. The writer publishes its index with release, the reader its own with release, and each
// reads the other's with acquire.
#pragma once

#include "device/wire_format.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vdev {

class PlayedAudioTap {
public:
    explicit PlayedAudioTap(std::size_t roomFrames);

    // ---- the writer (the device) ----
    // Queues `count` frames played at `rate` Hz; those beyond the free room are dropped and counted.
    void put(const StereoFrame* frames, std::uint32_t count, std::uint32_t rate);

    // ---- the reader ----
    // Takes up to max of the queued frames, oldest first; answers how many.
    std::size_t take(StereoFrame* out, std::size_t max);

    // Either side.
    std::size_t room() const { return slots_.size(); }
    std::size_t queued() const;
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_acquire); }
    // The rate of the newest frames put (0 before the first).
    std::uint32_t rate() const { return rate_.load(std::memory_order_acquire); }

private:
    std::vector<StereoFrame> slots_;
    std::atomic<std::uint64_t> written_{0}; // frames queued so far (the writer's index)
    std::atomic<std::uint64_t> read_{0};    // frames taken so far (the reader's index)
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint32_t> rate_{0};
};

} // namespace vdev

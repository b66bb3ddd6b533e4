/*
 * A single-writer, single-reader ring driven by two growing counters whose difference is the
 * number of queued frames. put fills slots and then advances its counter; take copies slots out
 * and then advances the other.
 */
#include "device/played_audio_tap.h"

#include <algorithm>

namespace vdev {

// At least one slot, so that the modulo never divides by zero.
PlayedAudioTap::PlayedAudioTap(std::size_t roomFrames) : slots_(std::max<std::size_t>(roomFrames, 1)) {}

void PlayedAudioTap::put(const StereoFrame* frames, std::uint32_t count, std::uint32_t rate) {
    const std::uint64_t w = written_.load(std::memory_order_relaxed);
    const std::uint64_t free = slots_.size() - (w - read_.load(std::memory_order_acquire));
    // With room 8, 10 written and 5 read, 3 slots are free: a put of 5 fills slots 2, 3 and 4 and
    // drops its last two frames.
    const std::uint64_t n = std::min<std::uint64_t>(count, free);
    for (std::uint64_t i = 0; i < n; ++i) {
        slots_[(w + i) % slots_.size()] = frames[i];
    }
    if (n < count) {
        dropped_.fetch_add(count - n, std::memory_order_release);
    }
    rate_.store(rate, std::memory_order_release);
    // Published last, so a reader that sees the new index also sees the frames.
    written_.store(w + n, std::memory_order_release);
}

std::size_t PlayedAudioTap::take(StereoFrame* out, std::size_t max) {
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::uint64_t n = std::min<std::uint64_t>(max, written_.load(std::memory_order_acquire) - r);
    for (std::uint64_t i = 0; i < n; ++i) {
        out[i] = slots_[(r + i) % slots_.size()];
    }
    // Only now may the writer reuse these slots.
    read_.store(r + n, std::memory_order_release);
    return static_cast<std::size_t>(n);
}

std::size_t PlayedAudioTap::queued() const {
    // The read index is loaded first: the written index loaded after it cannot be smaller, so the
    // subtraction cannot wrap.
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    return static_cast<std::size_t>(written_.load(std::memory_order_acquire) - r);
}

} // namespace vdev

// One client path's signal bookkeeping (see signal_stream.h).
#include "rig/signal_stream.h"

#include <algorithm>

namespace rig {

// Renders the indexed signal, passes played and captured frames to their separate checks, and
// keeps the range of frames in flight between render and capture.
void SignalStream::render(std::int32_t* out, std::uint32_t frames) {
    for (std::uint32_t i = 0; i < frames; ++i)
        signalFrame(base_ + rendered_ + i, &out[2 * i], &out[2 * i + 1]);
    rendered_ += frames;
}

void SignalStream::played(const vdev::StereoFrame* frames, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        played_.frame(frames[i].left, frames[i].right);
}

void SignalStream::captured(const std::int32_t* in, std::uint32_t frames) {
    for (std::uint32_t i = 0; i < frames; ++i)
        check_.frame(in[2 * i], in[2 * i + 1]);
}

void SignalStream::measure(std::uint64_t taken, bool steady) {
    const std::optional<std::uint64_t> last = check_.lastIndex();
    if (!steady || !last || taken < *last + 1)
        return;
    // Indices count from 0, so last + 1 frames are back: 148 taken with last 99 leaves 48. The
    // guard above keeps the subtraction from wrapping.
    const std::uint64_t inFlight = taken - (*last + 1);
    latencyMin_ = latencyMin_ ? std::min(*latencyMin_, inFlight) : inFlight;
    latencyMax_ = latencyMax_ ? std::max(*latencyMax_, inFlight) : inFlight;
}

} // namespace rig

// One client path's side of the test signal: the frames it rendered, the checks of the frames the
// device played and of those that came back, and the round-trip latency in frames, measured once per
// millisecond as the frames the driver has taken from the client's render side and not yet delivered
// on its capture side.
#pragma once

#include "device/wire_format.h"
#include "rig/test_signal.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace rig {

class SignalStream {
public:
    // The stream renders the signal from frame `base` on; the device plays `playbackBits` and
    // captures `captureBits` of each sample.
    SignalStream(std::uint32_t captureBits, std::uint32_t playbackBits, std::uint64_t base)
        : base_(base), played_(playbackBits, base), check_(captureBits, base) {}

    // The next `frames` frames of the signal, interleaved L,R, into out; counts them as rendered.
    void render(std::int32_t* out, std::uint32_t frames);
    // Frames a client rendered itself (in a process of its own), counted as rendered.
    void countRendered(std::uint64_t frames) { rendered_ += frames; }
    // Frames the device played (on the played-audio recorder's thread; see PlayedRecorder::observe).
    void played(const vdev::StereoFrame* frames, std::size_t count);
    // Interleaved L,R frames that came back.
    void captured(const std::int32_t* in, std::uint32_t frames);
    // Once per millisecond: `taken` is the number of rendered frames the driver has taken so far;
    // `steady` says whether the measurement counts (not during start-up or around a break).
    void measure(std::uint64_t taken, bool steady);
    // The streams are being stopped and started again: the next break in what comes back, and in
    // what the device plays (called where the played frames are checked: PlayedRecorder::whileObserving),
    // is expected.
    void expectBreak() { check_.expectBreak(); }
    void expectPlayedBreak() { played_.expectBreak(); }
    // The streams run steadily again after the break (what came back, what was played).
    void endBreak() { check_.endBreak(); }
    void endPlayedBreak() { played_.endBreak(); }

    std::uint64_t base() const { return base_; }
    std::uint64_t rendered() const { return rendered_; }
    const LoopbackCheck& playedCheck() const { return played_; }
    const LoopbackCheck& check() const { return check_; }
    std::optional<std::uint64_t> latencyMin() const { return latencyMin_; }
    std::optional<std::uint64_t> latencyMax() const { return latencyMax_; }

private:
    const std::uint64_t base_;
    std::uint64_t rendered_ = 0;
    LoopbackCheck played_;
    LoopbackCheck check_;
    std::optional<std::uint64_t> latencyMin_;
    std::optional<std::uint64_t> latencyMax_;
};

} // namespace rig

// One client path's side of the test signal: the frames it rendered, the check of the frames that came
// back, and the round-trip latency in frames, measured once per millisecond as the frames the driver
// has taken from the client's render side and not yet delivered on its capture side.
#pragma once

#include "rig/test_signal.h"

#include <cstdint>
#include <optional>

namespace rig {

class SignalStream {
public:
    // The stream renders the signal from frame `base` on.
    SignalStream(std::uint32_t captureBits, std::uint64_t base) : base_(base), check_(captureBits, base) {}

    // The next `frames` frames of the signal, interleaved L,R, into out; counts them as rendered.
    void render(std::int32_t* out, std::uint32_t frames);
    // Interleaved L,R frames that came back.
    void captured(const std::int32_t* in, std::uint32_t frames);
    // Once per millisecond: `taken` is the number of rendered frames the driver has taken so far;
    // `steady` says whether the measurement counts (not during start-up or around a break).
    void measure(std::uint64_t taken, bool steady);
    void expectBreak() { check_.expectBreak(); }

    std::uint64_t rendered() const { return rendered_; }
    const LoopbackCheck& check() const { return check_; }
    std::optional<std::uint64_t> latencyMin() const { return latencyMin_; }
    std::optional<std::uint64_t> latencyMax() const { return latencyMax_; }

private:
    const std::uint64_t base_;
    std::uint64_t rendered_ = 0;
    LoopbackCheck check_;
    std::optional<std::uint64_t> latencyMin_;
    std::optional<std::uint64_t> latencyMax_;
};

} // namespace rig

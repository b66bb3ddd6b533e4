/*
 * Holds one active source of input frames and produces them a block at a time. Each setter first
 * goes through reset, which drops what the previous source left and restarts the frame index, then
 * stores its own data. dacOutput feeds only the loop-back line; adcInput drains that line or works
 * each frame out from the index, which runs on from block to block.
 */
#include "device/analog_source.h"

#include <cmath>
#include <numbers>

namespace vdev {
namespace {

// Beyond this much audio on the loop-back line (the two converters at different rates) the oldest
// frames are lost; frames.
constexpr std::size_t kLineSlackFrames = 96000;

} // namespace

void AnalogSource::reset(Kind kind) {
    kind_ = kind;
    index_ = 0;
    line_.clear();
    pattern_ = nullptr;
    samples_.clear();
}

void AnalogSource::setSilence() {
    reset(Kind::Silence);
}

void AnalogSource::setLoopback(std::uint32_t delayFrames) {
    reset(Kind::Loopback);
    line_ = FrameFifo(delayFrames + kLineSlackFrames);
    // The silent frames queued here are the delay: with 48 of them, the 49th frame read is the
    // first one the DAC put out.
    for (std::uint32_t i = 0; i < delayFrames; ++i) {
        line_.push(StereoFrame{});
    }
}

void AnalogSource::setSine(double hz, double amplitude) {
    reset(Kind::Sine);
    hz_ = hz;
    amplitude_ = amplitude;
}

void AnalogSource::setPattern(FramePattern pattern) {
    reset(Kind::Pattern);
    pattern_ = std::move(pattern);
}

void AnalogSource::setSamples(std::vector<StereoFrame> samples) {
    reset(Kind::Samples);
    samples_ = std::move(samples);
}

void AnalogSource::dacOutput(const StereoFrame* frames, std::uint32_t count) {
    if (kind_ == Kind::Loopback) {
        for (std::uint32_t i = 0; i < count; ++i) {
            if (line_.full()) {
                line_.pop();
            }
            line_.push(frames[i]);
        }
    }
}

void AnalogSource::adcInput(std::uint32_t rate, std::uint32_t count, StereoFrame* out) {
    for (std::uint32_t i = 0; i < count; ++i, ++index_) {
        StereoFrame f{};
        switch (kind_) {
        case Kind::Silence:
            break;
        case Kind::Loopback:
            f = line_.pop();
            break;
        case Kind::Sine: {
            // index_ / rate is the time in seconds. At 1000 Hz and a rate of 48000, index 12 is a
            // quarter turn, the positive peak.
            const double phase = 2.0 * std::numbers::pi * hz_ * static_cast<double>(index_) / rate;
            const auto v =
                static_cast<std::int32_t>(std::lround(amplitude_ * std::sin(phase) * 2147483647.0));
            f = {v, v};
            break;
        }
        case Kind::Pattern:
            f = pattern_(index_);
            break;
        case Kind::Samples:
            if (index_ < samples_.size()) {
                f = samples_[index_];
            }
            break;
        }
        out[i] = f;
    }
}

} // namespace vdev

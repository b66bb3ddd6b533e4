// The analog side of the VESKA-2: what the capture converter hears. Every millisecond the device
// hands the DAC's output to it and then samples the ADC's input from it. Sources:
// - silence;
// - loop-back: the line output wired to the line input, so the ADC hears the DAC's output delayed by
//   a fixed number of audio frames (silence before, and while the DAC is idle);
// - a sine on both channels;
// - a pattern: a function of the ADC's frame index (since the source was chosen), for bit-exact
//   checks;
// - samples supplied by the test, in order, then silence.
// Driven by VeskaDevice, under its lock.
#pragma once

#include "device/frame_fifo.h"
#include "device/wire_format.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace vdev {

using FramePattern = std::function<StereoFrame(std::uint64_t index)>;

class AnalogSource {
public:
    enum class Kind { Silence, Loopback, Sine, Pattern, Samples };

    void setSilence();
    void setLoopback(std::uint32_t delayFrames);
    void setSine(double hz, double amplitude); // amplitude 0..1 of full scale
    void setPattern(FramePattern pattern);
    void setSamples(std::vector<StereoFrame> samples);
    Kind kind() const { return kind_; }

    // One millisecond of the DAC's output (silence while it is idle).
    void dacOutput(const StereoFrame* frames, std::uint32_t count);
    // One millisecond of the ADC's input: `count` frames at `rate` Hz.
    void adcInput(std::uint32_t rate, std::uint32_t count, StereoFrame* out);

private:
    void reset(Kind kind);

    Kind kind_ = Kind::Silence;
    std::uint64_t index_ = 0; // ADC frames sampled since the source was chosen
    FrameFifo line_{1};       // the loop-back line: made when the loop-back is chosen
    double hz_ = 0;
    double amplitude_ = 0;
    FramePattern pattern_;
    std::vector<StereoFrame> samples_;
};

} // namespace vdev

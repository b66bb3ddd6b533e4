// The VESKA-2's capture converter (ADC) as the firmware runs it. While interface 2 is at a
// streaming alternate, the converter samples rate/1000 frames at the end of every millisecond
// (44/45 at 44.1 kHz); the IN packets of the next frame hand them out, whole frames up to the
// packet's room. A sampled frame still there when the following period is sampled is an overrun:
// no IN packet took it, and it is lost. Driven by VeskaDevice, under its lock.
#pragma once

#include "device/wire_format.h"

#include <cstdint>
#include <vector>

namespace vdev {

struct CapturePeriod {
    std::uint64_t usbFrame;  // 1 ms frame the period was sampled in (handed out in the next)
    std::uint32_t produced;  // frames sampled
    std::uint32_t delivered; // frames IN packets took
};

class CaptureConverter {
public:
    void start();
    void stop(); // the host ended the stream: what is pending is dropped without counting
    bool streaming() const { return streaming_; }

    // End of frame `usbFrame`: counts what the last period left over, then queues `count` new frames
    // (only while streaming).
    void endPeriod(std::uint64_t usbFrame, const StereoFrame* frames, std::uint32_t count);
    // Hands out up to maxFrames of the pending frames; returns how many were written to out.
    std::uint32_t take(StereoFrame* out, std::uint32_t maxFrames);

    std::uint64_t overruns() const { return overruns_; }
    const std::vector<CapturePeriod>& periods() const { return periods_; }

private:
    bool streaming_ = false;
    std::vector<StereoFrame> pending_;
    std::size_t taken_ = 0;
    std::uint64_t overruns_ = 0;
    std::vector<CapturePeriod> periods_;
};

} // namespace vdev

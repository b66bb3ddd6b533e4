// The VESKA-2's capture converter (ADC) as the firmware runs it. While interface 2 is at a
// streaming alternate, the converter samples rate/1000 frames at the end of every millisecond
// (44/45 at 44.1 kHz); the IN packets of the next frame hand them out, whole frames up to the
// packet's room. A sampled frame still there when the following period is sampled is an overrun:
// no IN packet took it, and it is lost. Overruns before the first IN packet of a stream, when it comes
// within the edge window (the host selecting the streaming alternate, then starting its transfers), are
// the start's, and overruns after the last IN packet of a stream whose interface then goes idle within
// the window (the host stopping its transfers, then selecting alternate 0) are the stop's; both are
// counted apart as well. Driven by VeskaDevice, under its lock; sampling never
// allocates (unless the periods are kept).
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
    // edgeWindowMs: the longest time from the streaming alternate to the first IN packet, and from the
    // last IN packet to the idle alternate, that still counts as a start or a stop
    // (DeviceOptions::edgeWindowMs); keepPeriods: keep a record per period (periods()).
    CaptureConverter(std::uint32_t edgeWindowMs, bool keepPeriods);

    void start();
    void stop(); // the host ended the stream: what is pending is dropped without counting
    bool streaming() const { return streaming_; }

    // End of frame `usbFrame`: counts what the last period left over, then queues `count` new frames
    // (only while streaming).
    void endPeriod(std::uint64_t usbFrame, const StereoFrame* frames, std::uint32_t count);
    // Hands out up to maxFrames of the pending frames; returns how many were written to out.
    std::uint32_t take(StereoFrame* out, std::uint32_t maxFrames);

    std::uint64_t overruns() const { return overruns_; }
    std::uint64_t edgeOverruns() const { return edgeOverruns_; } // of overruns(), the starts' and stops'
    const std::vector<CapturePeriod>& periods() const { return periods_; }

private:
    std::uint32_t edgeWindowMs_;
    bool keepPeriods_;
    bool streaming_ = false;
    std::vector<StereoFrame> pending_; // its room is reserved at construction
    std::size_t taken_ = 0;
    std::uint64_t overruns_ = 0;
    std::uint64_t edgeOverruns_ = 0;
    bool packetThisMs_ = false;      // an IN packet took frames in this millisecond
    bool hadPacket_ = false;         // since the stream started
    std::uint64_t tailOverruns_ = 0; // overruns since that millisecond (or the start)
    std::uint64_t tailMs_ = 0;       // periods ended since then
    std::vector<CapturePeriod> periods_;
};

} // namespace vdev

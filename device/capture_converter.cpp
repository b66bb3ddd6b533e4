/*
 * Holds one period of sampled frames at a time: endPeriod queues it, take hands it out, and what
 * is left at the next endPeriod is counted as overrun. Losses since the last period with a packet
 * also build up as a tail, which the first packet or stop books as edge overruns when it spans few
 * enough periods.
 */
#include "device/capture_converter.h"

namespace vdev {
namespace {

constexpr std::size_t kMostFramesPerMs = 1024; // well above the 96 of the highest rate

} // namespace

CaptureConverter::CaptureConverter(std::uint32_t edgeWindowMs, bool keepPeriods)
    : edgeWindowMs_(edgeWindowMs), keepPeriods_(keepPeriods) {
    pending_.reserve(kMostFramesPerMs);
}

void CaptureConverter::start() {
    pending_.clear();
    taken_ = 0;
    tailOverruns_ = 0;
    tailMs_ = 0;
    packetThisMs_ = false;
    hadPacket_ = false;
    streaming_ = true;
}

void CaptureConverter::stop() {
    if (streaming_ && tailMs_ <= edgeWindowMs_) {
        edgeOverruns_ += tailOverruns_;
    }
    tailOverruns_ = 0;
    tailMs_ = 0;
    pending_.clear();
    taken_ = 0;
    streaming_ = false;
}

void CaptureConverter::endPeriod(std::uint64_t usbFrame, const StereoFrame* frames, std::uint32_t count) {
    // The old period is settled before assign replaces it: with 48 frames queued and 40 taken, 8
    // are lost.
    const std::size_t left = pending_.size() - taken_;
    overruns_ += left;
    if (packetThisMs_) {
        // The first packet of a stream: what the converter sampled before it is the start's.
        if (!hadPacket_ && tailMs_ <= edgeWindowMs_) {
            edgeOverruns_ += tailOverruns_;
        }
        hadPacket_ = true;
        tailOverruns_ = 0;
        tailMs_ = 0;
    } else {
        tailOverruns_ += left;
        ++tailMs_;
    }
    packetThisMs_ = false;
    pending_.clear();
    taken_ = 0;
    if (streaming_) {
        pending_.assign(frames, frames + count);
        if (keepPeriods_) {
            periods_.push_back({usbFrame, count, 0});
        }
    }
}

std::uint32_t CaptureConverter::take(StereoFrame* out, std::uint32_t maxFrames) {
    std::uint32_t n = 0;
    while (n < maxFrames && taken_ < pending_.size()) {
        out[n++] = pending_[taken_++];
    }
    // A take that got nothing is no packet, so the tail goes on growing.
    if (n > 0) {
        packetThisMs_ = true;
        if (keepPeriods_ && !periods_.empty()) {
            periods_.back().delivered += n;
        }
    }
    return n;
}

} // namespace vdev

#include "device/capture_converter.h"

namespace vdev {

void CaptureConverter::start() {
    pending_.clear();
    taken_ = 0;
    streaming_ = true;
}

void CaptureConverter::stop() {
    pending_.clear();
    taken_ = 0;
    streaming_ = false;
}

void CaptureConverter::endPeriod(std::uint64_t usbFrame, const StereoFrame* frames, std::uint32_t count) {
    overruns_ += pending_.size() - taken_;
    pending_.clear();
    taken_ = 0;
    if (streaming_) {
        pending_.assign(frames, frames + count);
        periods_.push_back({usbFrame, count, 0});
    }
}

std::uint32_t CaptureConverter::take(StereoFrame* out, std::uint32_t maxFrames) {
    std::uint32_t n = 0;
    while (n < maxFrames && taken_ < pending_.size()) {
        out[n++] = pending_[taken_++];
    }
    if (n > 0) {
        periods_.back().delivered += n;
    }
    return n;
}

} // namespace vdev

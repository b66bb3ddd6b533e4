#include "device/playback_converter.h"

namespace vdev {

PlaybackConverter::PlaybackConverter(std::uint32_t startMs, std::uint32_t fifoLimitFrames, bool keepPlayed)
    : startMs_(startMs), fifoLimit_(fifoLimitFrames), keepPlayed_(keepPlayed) {}

void PlaybackConverter::start() {
    fifo_.clear();
    state_ = State::Priming;
}

void PlaybackConverter::stop() {
    fifo_.clear();
    state_ = State::Idle;
}

void PlaybackConverter::receive(const StereoFrame* frames, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        if (fifo_.size() < fifoLimit_) {
            fifo_.push_back(frames[i]);
        } else {
            ++dropped_;
        }
    }
}

void PlaybackConverter::play(std::uint64_t usbFrame, std::uint32_t rate, std::uint32_t count,
                             StereoFrame* out) {
    const std::uint64_t startLevel = static_cast<std::uint64_t>(startMs_) * rate / 1000;
    if (state_ == State::Priming && fifo_.size() >= startLevel) {
        state_ = State::Playing;
    }
    if (state_ == State::Playing) {
        PlayedPeriod period{usbFrame, played_.size(), count, 0, rate};
        for (std::uint32_t i = 0; i < count; ++i) {
            if (fifo_.empty()) {
                out[i] = StereoFrame{};
                ++period.silentFrames;
            } else {
                out[i] = fifo_.front();
                fifo_.pop_front();
            }
        }
        underruns_ += period.silentFrames;
        if (keepPlayed_) {
            played_.insert(played_.end(), out, out + count);
            periods_.push_back(period);
        }
    } else {
        for (std::uint32_t i = 0; i < count; ++i) {
            out[i] = StereoFrame{};
        }
    }
}

void PlaybackConverter::clearPlayed() {
    played_.clear();
    periods_.clear();
}

} // namespace vdev

/*
 * A three-state machine around one FIFO: start arms it, receive fills it, play drains it once per
 * millisecond, and stop settles the underruns still pending at the tail. receive leaves a flag
 * that the next play consumes, so packets count for the millisecond whose play follows them.
 */
#include "device/playback_converter.h"

namespace vdev {

PlaybackConverter::PlaybackConverter(std::uint32_t startMs, std::uint32_t fifoLimitFrames,
                                     std::uint32_t edgeWindowMs, bool keepPlayed)
    : startMs_(startMs), edgeWindowMs_(edgeWindowMs), keepPlayed_(keepPlayed), fifo_(fifoLimitFrames) {}

void PlaybackConverter::start() {
    fifo_.clear();
    tailUnderruns_ = 0;
    tailMs_ = 0;
    packetThisMs_ = false;
    state_ = State::Priming;
}

void PlaybackConverter::stop() {
    // Has to run before the tail counters are cleared. With a window of 5, a stop 3 played
    // milliseconds after the last packet moves its silent frames into the edge count; after 6 it
    // does not.
    if (state_ == State::Playing && tailMs_ <= edgeWindowMs_) {
        edgeUnderruns_ += tailUnderruns_;
    }
    tailUnderruns_ = 0;
    tailMs_ = 0;
    fifo_.clear();
    state_ = State::Idle;
}

void PlaybackConverter::receive(const StereoFrame* frames, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!fifo_.push(frames[i])) {
            ++dropped_;
        }
    }
    // An empty packet does not end the tail.
    packetThisMs_ = packetThisMs_ || count > 0;
}

bool PlaybackConverter::play(std::uint64_t usbFrame, std::uint32_t rate, std::uint32_t count,
                             StereoFrame* out) {
    // Rounded down: 5 ms at 44100 Hz gives 220 frames.
    const std::uint64_t startLevel = static_cast<std::uint64_t>(startMs_) * rate / 1000;
    if (state_ == State::Priming && fifo_.size() >= startLevel) {
        state_ = State::Playing;
    }
    if (state_ != State::Playing) {
        for (std::uint32_t i = 0; i < count; ++i) {
            out[i] = StereoFrame{};
        }
        return false;
    }
    PlayedPeriod period{usbFrame, played_.size(), count, 0, rate};
    for (std::uint32_t i = 0; i < count; ++i) {
        // Checked before pop, which returns silence on an empty FIFO without saying so.
        period.silentFrames += fifo_.empty() ? 1 : 0;
        out[i] = fifo_.pop();
    }
    playedFrames_ += count;
    underruns_ += period.silentFrames;
    // Silence in a millisecond that had a packet is never part of the tail.
    if (packetThisMs_) {
        tailUnderruns_ = 0;
        tailMs_ = 0;
    } else {
        tailUnderruns_ += period.silentFrames;
        ++tailMs_;
    }
    packetThisMs_ = false;
    if (keepPlayed_) {
        played_.insert(played_.end(), out, out + count);
        periods_.push_back(period);
    }
    return true;
}

void PlaybackConverter::clearPlayed() {
    played_.clear();
    periods_.clear();
}

} // namespace vdev

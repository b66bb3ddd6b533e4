// The VESKA-2's playback converter (DAC) as the firmware runs it. OUT packets on endpoint 0x03 put
// their frames into a FIFO; once the host selects a streaming alternate the converter waits until
// about startMs of audio is queued, then plays rate/1000 frames every millisecond (44/45 at
// 44.1 kHz). A frame it needs while the FIFO is empty is an underrun: it plays silence instead.
// Underruns after the last OUT packet of a stream whose interface then goes idle within the edge window
// (the host stopping its transfers, then selecting alternate 0) are the stop's and counted apart as
// well (the converter waits for its start level, so a start has none). Frames played are counted; when asked,
// everything played from the start of a stream is also kept, with the USB frame it was played in. Driven by
// VeskaDevice, under its lock; the FIFO's room is allocated once, so playing never allocates (unless the
// played audio is kept).
#pragma once

#include "device/frame_fifo.h"
#include "device/wire_format.h"

#include <cstdint>
#include <vector>

namespace vdev {

struct PlayedPeriod {
    std::uint64_t usbFrame;   // 1 ms frame the period was played in
    std::uint64_t firstFrame; // index of its first frame in the played audio
    std::uint32_t frames;
    std::uint32_t silentFrames; // underrun frames of the period (played as silence)
    std::uint32_t rate;         // Hz
};

class PlaybackConverter {
public:
    // edgeWindowMs: the longest time from the last OUT packet to the idle alternate that still counts
    // as a stop (DeviceOptions::edgeWindowMs).
    PlaybackConverter(std::uint32_t startMs, std::uint32_t fifoLimitFrames, std::uint32_t edgeWindowMs,
                      bool keepPlayed);

    // A streaming alternate was selected: empty the FIFO and wait for the start level.
    void start();
    // The interface went idle (alternate 0, configuration change, unplug).
    void stop();
    bool streaming() const { return state_ != State::Idle; }
    bool playing() const { return state_ == State::Playing; }

    // The frames of one OUT packet. Frames beyond the FIFO's limit are dropped and counted.
    void receive(const StereoFrame* frames, std::uint32_t count);
    // Plays one millisecond of `count` frames into out (silence while not playing); answers whether
    // the converter was playing (the frames count as played).
    bool play(std::uint64_t usbFrame, std::uint32_t rate, std::uint32_t count, StereoFrame* out);

    std::uint64_t playedFrames() const { return playedFrames_; }
    std::uint64_t underruns() const { return underruns_; }
    std::uint64_t edgeUnderruns() const { return edgeUnderruns_; } // of underruns(), the stops'

    std::uint64_t droppedFrames() const { return dropped_; }
    std::size_t queuedFrames() const { return fifo_.size(); }
    const std::vector<StereoFrame>& played() const { return played_; }
    const std::vector<PlayedPeriod>& periods() const { return periods_; }
    void clearPlayed();

private:
    enum class State { Idle, Priming, Playing };

    std::uint32_t startMs_;
    std::uint32_t edgeWindowMs_;
    bool keepPlayed_;
    State state_ = State::Idle;
    FrameFifo fifo_;
    std::uint64_t playedFrames_ = 0;
    std::uint64_t underruns_ = 0;
    std::uint64_t edgeUnderruns_ = 0;
    bool packetThisMs_ = false;       // an OUT packet with frames came in this millisecond
    std::uint64_t tailUnderruns_ = 0; // underruns since the last millisecond with such a packet
    std::uint64_t tailMs_ = 0;        // milliseconds played since then
    std::uint64_t dropped_ = 0;
    std::vector<StereoFrame> played_;
    std::vector<PlayedPeriod> periods_;
};

} // namespace vdev

// The rig's test signal and the check of what comes back through the loop-back.
//
// Frame k of the signal carries its own index, so that every frame that comes back says which one it
// is: the top 16 bits of the left sample are 0x1000 + bits 14..27 of k (a slow ramp), the top 16 bits
// of the right sample 0x4000 + bits 0..13 of k (a sawtooth of 16384 frames); bits 8..15 of each sample
// hold a check byte of k that a 24-bit capture brings back and a 16-bit capture (96000 Hz) drops; bits
// 0..7 are zero. No frame of the signal is silent, so silence on capture is never mistaken for it.
//
// The check follows the frames in the order they come (from capture, or as the device played them):
// each must be the successor of the one before it. Silence before the first frame is the path's
// latency; silence between two frames of the signal is loss (the listener hears a dropout), and so is
// a jump forward; silence after the last frame is the stream's end. A jump back or a frame that does
// not decode is corruption. Where the rig announced a break (the streams stopped for sleep), the
// silence and the jump up to the next frame are counted apart, also when the break came before the
// first frame. Frames of an earlier stream that come before this stream's first are counted apart as
// stale: an earlier stream's frames sit half the index range away from this stream's first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace rig {

inline constexpr std::uint32_t kSignalIndexBits = 28; // frame indices wrap after 2^28 frames

// Frame k of the signal as 32-bit samples (aligned to the most significant byte).
void signalFrame(std::uint64_t k, std::int32_t* left, std::int32_t* right);

class LoopbackCheck {
public:
    // bits: the significant bits the road keeps (24; 16 for a 96000 Hz capture).
    // base: the index of the stream's first frame (each client stream of a run starts at its own, so
    // that frames an earlier stream left in the driver are told apart).
    LoopbackCheck(std::uint32_t bits, std::uint64_t base) : bits_(bits), base_(base) {}

    // The next frame.
    void frame(std::int32_t left, std::int32_t right);
    // The next break in the sequence (silence or a jump) is expected: the streams are being stopped and
    // started again. endBreak: they run steadily again, and a break from now on is a loss.
    void expectBreak() { breakExpected_ = true; }
    void endBreak() { breakExpected_ = false; }

    std::uint64_t frames() const { return frames_; }             // every frame seen
    std::uint64_t signalFrames() const { return signalFrames_; } // frames carrying the signal
    std::uint64_t leadingSilence() const { return leadingSilence_; }
    std::uint64_t stale() const { return stale_; }               // frames of an earlier stream, before ours
    std::uint64_t silentInside() const { return silentInside_; } // silent frames between signal frames
    std::uint64_t trailingSilence() const { return pendingSilence_; } // silent frames after the last
    std::uint64_t corrupt() const { return corrupt_; }                // frames that do not decode, or go back
    std::uint64_t skipped() const { return skipped_; }                // frames missing in unexpected jumps
    std::uint64_t lost() const { return skipped_ + silentInside_; }   // missing or silent
    std::uint64_t expectedBreaks() const { return expectedBreaks_; }
    std::uint64_t skippedAtBreaks() const { return skippedAtBreaks_; }
    std::uint64_t silentAtBreaks() const { return silentAtBreaks_; }
    // The index of the newest signal frame (unwrapped, from the stream's first frame), or none yet.
    std::optional<std::uint64_t> lastIndex() const { return last_; }
    bool bitExact() const { return signalFrames_ > 0 && corrupt_ == 0 && lost() == 0 && !lateStart_; }
    std::string firstFault() const { return firstFault_; }

private:
    void fault(const std::string& what);
    // A signal frame `step` indices after the last one (or the first frame, at index `step`).
    void next(std::uint64_t step);

    const std::uint32_t bits_;
    const std::uint64_t base_;
    bool breakExpected_ = false;
    bool lateStart_ = false; // the first frame was not frame 0, and no break explains it
    std::uint64_t frames_ = 0;
    std::uint64_t signalFrames_ = 0;
    std::uint64_t leadingSilence_ = 0;
    std::uint64_t stale_ = 0;
    std::uint64_t pendingSilence_ = 0; // silence since the last signal frame
    std::uint64_t silentInside_ = 0;
    std::uint64_t corrupt_ = 0;
    std::uint64_t skipped_ = 0;
    std::uint64_t expectedBreaks_ = 0;
    std::uint64_t skippedAtBreaks_ = 0;
    std::uint64_t silentAtBreaks_ = 0;
    std::optional<std::uint64_t> last_;
    std::string firstFault_;
};

} // namespace rig

// The rig's test signal and the check of what comes back through the loop-back.
//
// Frame k of the signal carries its own index, so that every frame that comes back says which one it
// is: the top 16 bits of the left sample are 0x1000 + bits 14..27 of k (a slow ramp), the top 16 bits
// of the right sample 0x4000 + bits 0..13 of k (a sawtooth of 16384 frames); bits 8..15 of each sample
// hold a check byte of k that a 24-bit capture brings back and a 16-bit capture (96000 Hz) drops; bits
// 0..7 are zero. No frame of the signal is silent, so silence on capture is never mistaken for it.
//
// The check follows the frames in capture order: each must be the successor of the one before it.
// Silence in between is allowed (the driver mixes silence when the renderer falls behind); a jump
// forward is frames lost, a jump back or a frame that does not decode is corruption. A jump the rig
// announced (streams stopped for sleep) is counted apart as an expected break. Frames of an earlier
// stream that come back before this stream's first are counted apart as stale.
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
    // captureBits: the significant bits the capture path keeps (24, or 16 at 96000 Hz).
    // base: the index of the stream's first frame (each client stream of a run starts at its own, so
    // that frames an earlier stream left in the driver are told apart).
    LoopbackCheck(std::uint32_t captureBits, std::uint64_t base) : captureBits_(captureBits), base_(base) {}

    // One captured frame.
    void captured(std::int32_t left, std::int32_t right);
    // The next break in the sequence is expected (the streams are being stopped and started again).
    void expectBreak() { breakExpected_ = true; }

    std::uint64_t frames() const { return frames_; }             // every frame captured
    std::uint64_t signalFrames() const { return signalFrames_; } // captured frames carrying the signal
    std::uint64_t leadingSilence() const { return leadingSilence_; }
    std::uint64_t stale() const { return stale_; }           // frames of an earlier stream, before this one's
    std::uint64_t silentGaps() const { return silentGaps_; } // silent frames after the signal began
    std::uint64_t corrupt() const { return corrupt_; }       // frames that do not decode, or go back
    std::uint64_t skipped() const { return skipped_; }       // frames missing in unexpected jumps
    std::uint64_t expectedBreaks() const { return expectedBreaks_; }
    std::uint64_t skippedAtBreaks() const { return skippedAtBreaks_; }
    // Indices from here on count from the stream's first frame.
    std::optional<std::uint64_t> firstIndex() const { return first_; }
    // The index of the newest signal frame back (unwrapped), or none yet.
    std::optional<std::uint64_t> lastIndex() const { return last_; }
    bool bitExact() const { return signalFrames_ > 0 && corrupt_ == 0 && skipped_ == 0 && first_ == 0u; }
    std::string firstFault() const { return firstFault_; }

private:
    void fault(const std::string& what);

    const std::uint32_t captureBits_;
    const std::uint64_t base_;
    bool breakExpected_ = false;
    std::uint64_t frames_ = 0;
    std::uint64_t signalFrames_ = 0;
    std::uint64_t leadingSilence_ = 0;
    std::uint64_t stale_ = 0;
    std::uint64_t silentGaps_ = 0;
    std::uint64_t corrupt_ = 0;
    std::uint64_t skipped_ = 0;
    std::uint64_t expectedBreaks_ = 0;
    std::uint64_t skippedAtBreaks_ = 0;
    std::optional<std::uint64_t> first_;
    std::optional<std::uint64_t> last_;
    std::string firstFault_;
};

} // namespace rig

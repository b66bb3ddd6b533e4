// The index-carrying test signal and its loop-back check (see test_signal.h).
#include "rig/test_signal.h"

namespace rig {
namespace {

// Packs a frame index into a stereo sample pair and checks a returning sequence of such pairs.
// LoopbackCheck::frame() recovers the index, encodes it again to confirm the bits, and hands the
// first frame and forward steps to next(), which sorts gaps into expected breaks, late starts and
// losses. Silent frames wait in pendingSilence_ until a later non-silent frame decides where they
// count.
constexpr std::uint32_t kIndexMask = (1u << kSignalIndexBits) - 1;
constexpr std::uint32_t kLeftBase = 0x1000;  // top 16 bits of the left sample: 0x1000..0x4FFF
constexpr std::uint32_t kRightBase = 0x4000; // top 16 bits of the right sample: 0x4000..0x7FFF

std::uint8_t CheckByte(std::uint32_t v, std::uint32_t salt) {
    std::uint32_t x = (v ^ salt) * 0x9E3779B1u;
    x ^= x >> 15;
    return static_cast<std::uint8_t>(x >> 24);
}

std::uint32_t Sample(std::uint32_t top, std::uint8_t check) {
    return (top << 16) | (static_cast<std::uint32_t>(check) << 8);
}

} // namespace

void signalFrame(std::uint64_t k, std::int32_t* left, std::int32_t* right) {
    // For k = 16385 both parts are 1, so the top halves are 0x1001 and 0x4001.
    const auto v = static_cast<std::uint32_t>(k) & kIndexMask;
    *left = static_cast<std::int32_t>(Sample(kLeftBase + (v >> 14), CheckByte(v, 0x0000)));
    *right = static_cast<std::int32_t>(Sample(kRightBase + (v & 0x3FFF), CheckByte(v, 0x5A5A)));
}

void LoopbackCheck::fault(const std::string& what) {
    if (firstFault_.empty())
        firstFault_ = "frame " + std::to_string(frames_) + " in: " + what;
}

void LoopbackCheck::next(std::uint64_t step) {
    const bool first = !last_;
    // A first frame at index 5 means 5 are missing; a later step of 5 means 4.
    const std::uint64_t missing = first ? step : step - 1;
    if (breakExpected_ && (missing > 0 || (!first && pendingSilence_ > 0))) {
        ++expectedBreaks_;
        skippedAtBreaks_ += missing;
        silentAtBreaks_ += first ? 0 : pendingSilence_;
        breakExpected_ = false;
    } else if (first && missing > 0) {
        lateStart_ = true;
        fault("the signal came back from frame " + std::to_string(missing) + ", not from frame 0");
    } else if (missing > 0) {
        // Silence that comes with a jump is not added to silentInside_, so lost() counts only the
        // missing frames.
        skipped_ += missing;
        fault(std::to_string(missing) + " frames missing after frame " + std::to_string(*last_ & kIndexMask));
    } else if (!first && pendingSilence_ > 0) {
        silentInside_ += pendingSilence_;
        fault(std::to_string(pendingSilence_) + " silent frames after frame " +
              std::to_string(*last_ & kIndexMask));
    }
    if (first)
        leadingSilence_ += pendingSilence_;
    pendingSilence_ = 0;
    last_ = first ? step : *last_ + step;
    ++signalFrames_;
}

void LoopbackCheck::frame(std::int32_t left, std::int32_t right) {
    const auto l = static_cast<std::uint32_t>(left), r = static_cast<std::uint32_t>(right);
    if (l == 0 && r == 0) {
        ++pendingSilence_;
        ++frames_;
        return;
    }
    const std::uint32_t lTop = l >> 16, rTop = r >> 16;
    bool decodes = lTop >= kLeftBase && lTop < kLeftBase + (1u << (kSignalIndexBits - 14)) &&
                   (rTop & 0xC000) == kRightBase;
    const std::uint32_t index = ((lTop - kLeftBase) << 14) | (rTop & 0x3FFF);
    if (decodes) {
        std::int32_t expectL = 0, expectR = 0;
        signalFrame(index, &expectL, &expectR);
        // A 16-bit road drops the check byte, so only the top halves are compared there.
        const std::uint32_t mask = bits_ >= 24 ? 0xFFFFFF00u : 0xFFFF0000u;
        decodes = l == (static_cast<std::uint32_t>(expectL) & mask) &&
                  r == (static_cast<std::uint32_t>(expectR) & mask);
    }
    // Modulo 2^28, frames before base_ land in the upper half: with base 1000, index 1005 gives 5
    // and index 990 gives 2^28 - 10, which is stale while no first frame has come.
    const std::uint32_t v = (index - static_cast<std::uint32_t>(base_)) & kIndexMask; // from our first frame
    if (!decodes) {
        ++corrupt_;
        fault("not a frame of the signal");
        // It stands in the place of the next frame, which is then not missing as well.
        if (last_)
            last_ = *last_ + 1;
        (last_ ? silentInside_ : leadingSilence_) += pendingSilence_;
        pendingSilence_ = 0;
    } else if (!last_ && v > kIndexMask / 2) {
        ++stale_;
        leadingSilence_ += pendingSilence_;
        pendingSilence_ = 0;
    } else if (!last_) {
        next(v);
    } else {
        // Unwrap against the last index: the step forward modulo the index range.
        const std::uint64_t step = (v - static_cast<std::uint32_t>(*last_)) & kIndexMask;
        if (step == 0 || step > kIndexMask / 2) {
            // A repeat gives step 0 and a jump back a huge one: 98 after 100 gives 2^28 - 2. last_
            // stays, so the next frame is still measured from 100.
            ++corrupt_;
            fault("frame " + std::to_string(v) + " after frame " + std::to_string(*last_ & kIndexMask));
            silentInside_ += pendingSilence_;
            pendingSilence_ = 0;
        } else {
            next(step);
        }
    }
    // Advanced last, so fault() names the zero-based position of the frame being checked.
    ++frames_;
}

} // namespace rig

// The index-carrying test signal and its loop-back check (see test_signal.h).
#include "rig/test_signal.h"

namespace rig {
namespace {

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
    const auto v = static_cast<std::uint32_t>(k) & kIndexMask;
    *left = static_cast<std::int32_t>(Sample(kLeftBase + (v >> 14), CheckByte(v, 0x0000)));
    *right = static_cast<std::int32_t>(Sample(kRightBase + (v & 0x3FFF), CheckByte(v, 0x5A5A)));
}

void LoopbackCheck::fault(const std::string& what) {
    if (firstFault_.empty())
        firstFault_ = "capture frame " + std::to_string(frames_) + ": " + what;
}

void LoopbackCheck::captured(std::int32_t left, std::int32_t right) {
    const auto l = static_cast<std::uint32_t>(left), r = static_cast<std::uint32_t>(right);
    if (l == 0 && r == 0) {
        (first_ ? silentGaps_ : leadingSilence_) += 1;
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
        const std::uint32_t mask = captureBits_ >= 24 ? 0xFFFFFF00u : 0xFFFF0000u;
        decodes = l == (static_cast<std::uint32_t>(expectL) & mask) &&
                  r == (static_cast<std::uint32_t>(expectR) & mask);
    }
    const std::uint32_t v = (index - static_cast<std::uint32_t>(base_)) & kIndexMask; // from our first frame
    if (!decodes) {
        ++corrupt_;
        fault("not a frame of the signal");
        // It stands in the place of the next frame, which is then not missing as well.
        if (last_)
            last_ = *last_ + 1;
    } else if (!first_ && v > kIndexMask / 2) {
        ++stale_;
    } else if (!first_) {
        first_ = v;
        last_ = v;
        ++signalFrames_;
        if (v != 0)
            fault("the signal came back from frame " + std::to_string(v) + ", not from frame 0");
    } else {
        // Unwrap against the last index: the step forward modulo the index range.
        const std::uint64_t step = (v - static_cast<std::uint32_t>(*last_)) & kIndexMask;
        if (step == 1) {
            ++signalFrames_;
            last_ = *last_ + 1;
        } else if (step == 0 || step > kIndexMask / 2) {
            ++corrupt_;
            fault("frame " + std::to_string(v) + " after frame " + std::to_string(*last_ & kIndexMask));
        } else {
            if (breakExpected_) {
                ++expectedBreaks_;
                skippedAtBreaks_ += step - 1;
                breakExpected_ = false;
            } else {
                skipped_ += step - 1;
                fault(std::to_string(step - 1) + " frames missing after frame " +
                      std::to_string(*last_ & kIndexMask));
            }
            ++signalFrames_;
            last_ = *last_ + step;
        }
    }
    ++frames_;
}

} // namespace rig

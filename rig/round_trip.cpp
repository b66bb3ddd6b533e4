// The round-trip prediction (see round_trip.h): the stream's geometry stated on its own, then the frames
// counted through the pipeline millisecond by millisecond.
#include "rig/round_trip.h"

#include <algorithm>
#include <optional>

namespace rig {
namespace {

constexpr std::uint32_t kExtraFrameRate = 44100;  // Hz: 44.1 frames a millisecond
constexpr std::uint64_t kExtraFramePackets = 10;  // one frame more every ten packets
constexpr std::uint32_t kSmallestBufferSize = 32; // the size that takes one pre-roll request more

class Stream {
public:
    explicit Stream(const StreamSetup& s) : s_(s), f_(s.rate / 1000), packets_(s.bufferCount <= 2 ? 3 : 2) {}

    std::uint32_t packets() const { return packets_; }
    std::uint32_t bufferCount() const { return s_.bufferCount; }

    // Frames the device plays, and samples, in stream millisecond k (its own frame count's phase).
    std::uint64_t deviceFrames(std::uint64_t k) const {
        const std::uint64_t d = s_.deviceFrameAtStart + k;
        return s_.rate * (d + 1) / 1000 - s_.rate * d / 1000;
    }

    // Frames of transfer j: the queued ones carry no extra frame; transfer bufferCount + n - 1, mixed
    // by completion n, carries one when the n-th completion's packets pass a multiple of ten.
    std::uint64_t transferFrames(std::uint64_t j) const { return packets_ * f_ + (extraFrame(j) ? 1 : 0); }

    // Output-ready requests after which the ASIO source is still silent (the pre-roll).
    std::uint32_t silentRequests() const {
        const std::uint32_t perRate = s_.rate == 96000 ? 2 : 1;
        return perRate + (s_.bufferSize == kSmallestBufferSize ? 1 : 0);
    }

    // Frames the converter plays before it starts: it starts at the end of the first millisecond that
    // finds startMs of audio queued from the packets so far.
    std::uint64_t primingFrames() const {
        const std::uint64_t startLevel = std::uint64_t{s_.startMs} * s_.rate / 1000;
        std::uint64_t queued = 0, zeros = 0;
        for (std::uint64_t k = 1;; ++k) {
            queued += packetFrames(k);
            if (queued >= startLevel)
                return zeros;
            zeros += deviceFrames(k);
        }
    }

    // Frames of transfers 0 .. count - 1.
    std::uint64_t framesOfTransfers(std::uint64_t count) const {
        std::uint64_t frames = 0;
        for (std::uint64_t j = 0; j < count; ++j)
            frames += transferFrames(j);
        return frames;
    }

private:
    bool extraFrame(std::uint64_t j) const {
        if (s_.rate != kExtraFrameRate || j < s_.bufferCount)
            return false;
        const std::uint64_t n = j - s_.bufferCount + 1;
        return n * packets_ / kExtraFramePackets > (n - 1) * packets_ / kExtraFramePackets;
    }
    // Frames of the OUT packet of stream millisecond k (the last packet of a transfer carries its extra).
    std::uint64_t packetFrames(std::uint64_t k) const {
        const std::uint64_t j = (k - 1) / packets_;
        const bool last = (k - 1) % packets_ == packets_ - 1;
        return f_ + (last && extraFrame(j) ? 1 : 0);
    }

    StreamSetup s_;
    std::uint64_t f_;
    std::uint32_t packets_;
};

// The kernel-link client: frames taken out of the render ring against signal frames captured.
FrameRange KernelLink(const Stream& s, const StreamSetup& setup, std::uint64_t firstMs,
                      std::uint64_t lastMs) {
    // The signal enters with the transfer of the second completion: every frame before it in the
    // device's stream (priming, the queued transfers, the first completion's) comes back as silence.
    const std::uint64_t leading = s.primingFrames() + s.framesOfTransfers(s.bufferCount() + 1);
    std::optional<FrameRange> range;
    std::uint64_t taken = 0, sampled = 0;
    for (std::uint64_t k = 1; k <= lastMs; ++k) {
        if (k >= 2)
            sampled += s.deviceFrames(k - 1); // the IN transfer of frame k carries frame k - 1's
        if (k % s.packets() == 0 && k / s.packets() >= 2)
            taken += s.transferFrames(s.bufferCount() + k / s.packets() - 1);
        const std::uint64_t delivered = sampled / setup.bufferSize * setup.bufferSize;
        const std::uint64_t back = delivered > leading ? delivered - leading : 0;
        if (k < firstMs || taken < back)
            continue;
        const std::uint64_t inFlight = taken - back;
        range = range ? FrameRange{std::min(range->low, inFlight), std::max(range->high, inFlight)}
                      : FrameRange{inFlight, inFlight};
    }
    return range.value_or(FrameRange{});
}

// The ASIO host: the frames the device played and captured before the host's first frame. (A host that
// is never heard within a minute is predicted no round trip.)
FrameRange Asio(const Stream& s, const StreamSetup& setup) {
    constexpr std::uint64_t kGiveUpMs = 60000;
    std::uint64_t sampled = 0, periods = 0, answered = 0;
    for (std::uint64_t k = 1; k <= kGiveUpMs; ++k) {
        if (k >= 2)
            sampled += s.deviceFrames(k - 1);
        // The completion of frame k mixes before the host answers what frame k delivered.
        if (k % s.packets() == 0 && k / s.packets() >= 2) {
            const std::uint64_t transfer = s.bufferCount() + k / s.packets() - 1;
            if (answered > s.silentRequests() && answered * setup.bufferSize >= s.transferFrames(transfer)) {
                const std::uint64_t leading = s.primingFrames() + s.framesOfTransfers(transfer);
                return FrameRange{leading, leading};
            }
        }
        for (; sampled >= (periods + 1) * setup.bufferSize; ++periods)
            ++answered;
    }
    return FrameRange{};
}

} // namespace

FrameRange predictRoundTrip(RoundTripRoad road, const StreamSetup& setup, std::uint64_t firstMs,
                            std::uint64_t lastMs) {
    const Stream s(setup);
    return road == RoundTripRoad::Asio ? Asio(s, setup) : KernelLink(s, setup, firstMs, lastMs);
}

} // namespace rig

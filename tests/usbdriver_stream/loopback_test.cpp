// The whole stream path on the test clock: a known signal written into the render ring the way
// wdmdriver registers it comes back through the device's analog loop-back into the capture ring,
// bit-exact in the wire's bits, at a constant latency, for ten simulated minutes per rate, and the
// device counts no underrun or overrun meanwhile. The renderer is fed like wdmdriver feeds it: the
// ring is topped up every millisecond.
#include "common/wdm_ring_buffer.h"
#include "platform/sim/clock.h"
#include "tests/usbdriver_stream/stream_test.h"
#include "usbdriver/iso_cycle.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <gtest/gtest.h>
#include <vector>

namespace veska::test {
namespace {

struct LoopbackCase {
    ULONG rate;
    std::uint32_t captureMask; // the wire bits of capture: 24 or 16
};

void PrintTo(const LoopbackCase& c, std::ostream* os) {
    *os << c.rate << " Hz, " << c.captureMask << "-bit capture";
}

class LoopbackTest : public StreamTest, public testing::WithParamInterface<LoopbackCase> {};

// Ten simulated minutes; one under the sanitizers, which look for memory and thread errors there, not for
// endurance (ten minutes take some 20 minutes of CPU under them).
#ifdef VESKA_SANITIZED
constexpr std::uint64_t kRunMs = 1 * 60 * 1000;
#else
constexpr std::uint64_t kRunMs = 10 * 60 * 1000;
#endif
constexpr LONG kRenderRingSamples = 8192;   // 4096 stereo frames
constexpr LONG kCaptureRingSamples = 16384; // 8192 stereo frames
constexpr LONG kRenderFillFrames = 512;     // what the renderer keeps queued

// The test signal: sample i of the interleaved stream, 24 significant bits with bit 16 set (never
// silent, also at 16 bits), the low byte zero.
LONG Signal(std::uint64_t i) {
    std::uint64_t x = i * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return static_cast<LONG>((static_cast<std::uint32_t>(x) & 0xFFFFFF00u) | 0x00010000u);
}

TEST_P(LoopbackTest, SignalComesBackBitExactForTenMinutes) {
    const LoopbackCase param = GetParam();
    StreamRig& r = rig();
    DeviceConfig cfg{};
    cfg.sampleRate = param.rate;
    cfg.bufferSize = 256;
    cfg.bufferCount = 4;
    r.storeConfig(ConfigBytes(cfg));
    ASSERT_EQ(r.open(), STATUS_SUCCESS);
    r.device().setLoopback(0);
    StreamEngine* e = r.engine();

    // wdmdriver's registration: one stereo render ring for both playback channels, the capture ring,
    // and the interleaved capture buffer it fills the ring from.
    std::vector<LONG> renderStorage(kRenderRingSamples), captureStorage(kCaptureRingSamples);
    std::vector<LONG> captureBuffer(2 * 1024);
    WdmAudioRingBuffer render{}, capture{};
    ASSERT_EQ(InitRingBuffer(&render, sizeof(LONG), kRenderRingSamples, renderStorage.data(), 2, 4), 0);
    ASSERT_EQ(InitRingBuffer(&capture, sizeof(LONG), kCaptureRingSamples, captureStorage.data(), 2, 4), 0);
    e->clientRings[MME][0][0] = &render;
    e->clientRings[MME][0][1] = &render;
    e->channelMask[MME][0] = 3;
    e->clientRings[MME][1][0] = &capture;
    for (ULONG ch = 0; ch < 2; ++ch)
        e->clientBuffers[MME][1][ch][0] = {captureBuffer.data() + ch, 2, 1024};
    e->channelMask[MME][1] = 3;

    std::uint64_t rendered = 0; // frames written into the render ring
    struct Chunk {
        std::uint64_t firstFrame;
        std::uint64_t ms;
    };
    std::deque<Chunk> chunks; // when each run of frames was written
    std::vector<LONG> scratch(kRenderRingSamples);
    auto topUp = [&](std::uint64_t now) {
        const LONG frames = kRenderFillFrames - GetRingFillCount(&render) / 2;
        if (frames <= 0)
            return;
        for (LONG i = 0; i < 2 * frames; ++i)
            scratch[i] = Signal(2 * rendered + i);
        ASSERT_EQ(WriteRingBuffer(&render, scratch.data(), 2 * frames), 2 * frames);
        chunks.push_back({rendered, now});
        rendered += frames;
    };

    const std::uint32_t mask = param.captureMask == 24 ? 0xFFFFFF00u : 0xFFFF0000u;
    std::uint64_t captured = 0; // frames read from the capture ring
    std::int64_t offset = -1;   // captured frame index of rendered frame 0
    std::uint64_t mismatches = 0, leading = 0;
    std::uint64_t firstMismatch = 0;
    std::uint64_t latencyMin = ~0ull, latencyMax = 0;
    auto drain = [&](std::uint64_t now) {
        LONG frame[2];
        while (ReadRingBuffer(&capture, frame, 2) == 2) {
            const auto left = static_cast<std::uint32_t>(frame[0]),
                       right = static_cast<std::uint32_t>(frame[1]);
            if (offset < 0 && left == 0 && right == 0) {
                ++leading;
            } else {
                if (offset < 0)
                    offset = static_cast<std::int64_t>(captured);
                const std::uint64_t k = captured - static_cast<std::uint64_t>(offset);
                const bool same = k < rendered &&
                                  left == (static_cast<std::uint32_t>(Signal(2 * k)) & mask) &&
                                  right == (static_cast<std::uint32_t>(Signal(2 * k + 1)) & mask);
                if (!same && mismatches++ == 0)
                    firstMismatch = captured;
                while (chunks.size() > 1 && chunks[1].firstFrame <= k)
                    chunks.pop_front();
                // The latency of the steady state: from the second simulated second on.
                if (!chunks.empty() && chunks.front().firstFrame <= k && chunks.front().ms >= 1000) {
                    const std::uint64_t latency = now - chunks.front().ms;
                    latencyMin = latency < latencyMin ? latency : latencyMin;
                    latencyMax = latency > latencyMax ? latency : latencyMax;
                }
            }
            ++captured;
        }
    };

    topUp(sim::clock::nowMs());
    ASSERT_EQ(r.start(), STATUS_SUCCESS);
    const auto wallStart = std::chrono::steady_clock::now();
    for (std::uint64_t ms = 0; ms < kRunMs && mismatches == 0; ++ms) {
        sim::clock::advance(1);
        const std::uint64_t now = sim::clock::nowMs();
        topUp(now);
        drain(now);
    }
    const double wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();

    const vdev::DeviceCounters counters = r.device().counters();
    EXPECT_EQ(mismatches, 0u) << "first wrong frame at capture index " << firstMismatch;
    ASSERT_GE(offset, 0) << "nothing came back";
    EXPECT_EQ(leading, static_cast<std::uint64_t>(offset));
    // All but the frames still on their way came back.
    EXPECT_GT(captured - static_cast<std::uint64_t>(offset),
              rendered - 2 * kRenderFillFrames - param.rate / 10);
    EXPECT_EQ(counters.underruns, 0u);
    EXPECT_EQ(counters.overruns, 0u);
    EXPECT_EQ(counters.partialFrames, 0u);
    // Latency from the render ring to the capture ring: constant but for the steps of the 2 ms OUT
    // transfers, the capture period and the 1 ms top-ups.
    const std::uint64_t periodMs = (256 * 1000 + param.rate - 1) / param.rate;
    EXPECT_LE(latencyMax - latencyMin, periodMs + 4);

    const double offsetMs = 1000.0 * static_cast<double>(offset) / param.rate;
    std::printf("[ loopback ] %u Hz: %llu frames back bit-exact; stream offset %lld frames (%.2f ms); render "
                "ring to capture ring %llu..%llu ms; %llu simulated s took %.1f s\n",
                param.rate, static_cast<unsigned long long>(captured - offset),
                static_cast<long long>(offset), offsetMs, static_cast<unsigned long long>(latencyMin),
                static_cast<unsigned long long>(latencyMax), static_cast<unsigned long long>(kRunMs / 1000),
                wallSeconds);
    RecordProperty("offset_frames", std::to_string(offset));
    RecordProperty("latency_ms", std::to_string(latencyMin) + ".." + std::to_string(latencyMax));
    RecordProperty("wall_seconds", std::to_string(wallSeconds));
    EXPECT_EQ(StopStreaming(e), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Rates, LoopbackTest,
                         testing::Values(LoopbackCase{44100, 24}, LoopbackCase{48000, 24},
                                         LoopbackCase{96000, 16}),
                         [](const testing::TestParamInfo<LoopbackCase>& info) {
                             return std::to_string(info.param.rate) + "Hz";
                         });

} // namespace
} // namespace veska::test

// What the device played, as the rig takes it: handed to a tap as it plays (counted, not kept, when the
// device keeps no records), the edge window that tells a stream's start and stop from a loss, and the WAV
// file's 4 GiB limit (its size arithmetic and the writer's stop, without writing gigabytes).
#include "device/wav_file.h"
#include "test_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vdev {
namespace {

using test::TestHost;

std::vector<std::uint8_t> PacketOf(std::uint32_t frames, std::uint32_t first) {
    std::vector<StereoFrame> f(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        f[i] = {static_cast<std::int32_t>((first + i + 1) << 8),
                -static_cast<std::int32_t>((first + i + 1) << 8)};
    }
    return test::pack(f, 3);
}

TEST(PlayedAudio, TheTapGetsWhatThePlayedInOrderAndCountsWhatFoundNoRoom) {
    DeviceOptions options;
    options.keepRecords = false;
    VeskaDevice device(options);
    TestHost host(device);
    PlayedAudioTap tap(200);
    device.setPlayedTap(&tap);
    host.startStreams(48000, 0, 2);
    for (std::uint32_t p = 0; p < 6; ++p) { // starts once two packets are queued
        const std::vector<std::uint8_t> packet = PacketOf(48, 48 * p);
        host.frame(&packet, std::nullopt);
    }
    const DeviceCounters c = device.counters();
    EXPECT_EQ(c.playedFrames, 5u * 48u);
    EXPECT_EQ(tap.dropped(), 5u * 48u - 200u) << "the tap's room is 200 frames";
    EXPECT_EQ(tap.rate(), 48000u);
    std::vector<StereoFrame> got(300);
    ASSERT_EQ(tap.take(got.data(), got.size()), 200u);
    for (std::uint32_t i = 0; i < 200; ++i) {
        ASSERT_EQ(got[i].left, static_cast<std::int32_t>((i + 1) << 8)) << i;
    }
    EXPECT_TRUE(device.playedAudio().empty()) << "nothing kept without records";
    EXPECT_TRUE(device.packetLog(kPlaybackEndpoint).empty());
    EXPECT_TRUE(device.capturePeriods().empty());

    // Room again: the next millisecond goes in whole.
    const std::vector<std::uint8_t> packet = PacketOf(48, 0);
    host.frame(&packet, std::nullopt);
    EXPECT_EQ(tap.queued(), 48u);
    device.setPlayedTap(nullptr);
}

// A stream whose packets stop: the converters run dry for `quietMs`; then the host either selects the
// idle alternate (a stop) or sends again (a gap).
struct StopCase {
    const char* what;
    std::uint32_t quietMs;
    bool thenIdle;
    bool stopsCounted; // the dry tail is the stop's
};

TEST(PlayedAudio, UnderrunsAndOverrunsBeforeAnIdleAlternateWithinTheWindowAreTheStops) {
    const StopCase cases[] = {
        {"stop within the window", 20, true, true},
        {"stop at the window's end", 30, true, true},
        {"stop after the window", 31, true, false},
        {"packets again after a gap", 20, false, false},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceOptions options;
        options.edgeWindowMs = 30;
        VeskaDevice device(options);
        TestHost host(device);
        host.startStreams(48000, 2, 2);
        const std::vector<std::uint8_t> packet = PacketOf(48, 0);
        for (int i = 0; i < 10; ++i) {
            host.frame(&packet, 300);
        }
        for (std::uint32_t i = 0; i < c.quietMs; ++i) {
            host.frame(nullptr, std::nullopt);
        }
        if (c.thenIdle) {
            host.setInterface(kPlaybackInterface, 0);
            host.setInterface(kCaptureInterface, 0);
        } else {
            host.frame(&packet, 300);
            host.setInterface(kPlaybackInterface, 0);
            host.setInterface(kCaptureInterface, 0);
        }
        const DeviceCounters d = device.counters();
        EXPECT_GT(d.underruns, 0u);
        EXPECT_GT(d.overruns, 0u);
        EXPECT_EQ(d.edgeUnderruns, c.stopsCounted ? d.underruns : 0u);
        EXPECT_EQ(d.edgeOverruns, c.stopsCounted ? d.overruns : 0u);
    }
}

TEST(PlayedAudio, OverrunsBeforeAStreamsFirstInPacketWithinTheWindowAreItsStarts) {
    struct Case {
        std::uint32_t quietMs; // from the streaming alternate to the first IN packet
        bool startCounted;
    };
    for (const Case& c : {Case{20, true}, Case{30, true}, Case{31, false}}) {
        SCOPED_TRACE(c.quietMs);
        DeviceOptions options;
        options.edgeWindowMs = 30;
        VeskaDevice device(options);
        TestHost host(device);
        host.startStreams(48000, 2, 0);
        for (std::uint32_t i = 0; i < c.quietMs; ++i) {
            host.frame(nullptr, std::nullopt);
        }
        for (int i = 0; i < 10; ++i) {
            host.frame(nullptr, 300);
        }
        const DeviceCounters d = device.counters();
        EXPECT_EQ(d.overruns, (c.quietMs - 1) * 48u) << "the last quiet period's frames go out";
        EXPECT_EQ(d.edgeOverruns, c.startCounted ? d.overruns : 0u);
    }
}

// The header's size fields around the limit: the RIFF size (36 + data bytes) must stay within 32 bits,
// so a file holds whole frames up to just under 4 GiB, whatever is asked.
struct LimitCase {
    std::uint32_t bits;
    std::uint64_t frames;
    std::uint32_t dataField;
    std::uint32_t riffField;
};

std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<std::uint32_t>(p[3]) << 24;
}

TEST(WavFile, SizesStayInsideTheFormatAroundItsFourGibLimit) {
    EXPECT_EQ(wavFrameLimit(24), 715'827'876u);
    EXPECT_EQ(wavFrameLimit(32), 536'870'907u);
    const LimitCase cases[] = {
        {24, 0, 0, 36},
        {24, 1, 6, 42},
        {24, 715'827'875, 4'294'967'250u, 4'294'967'286u},
        {24, 715'827'876, 4'294'967'256u, 4'294'967'292u}, // the last frame that fits
        {24, 715'827'877, 4'294'967'256u, 4'294'967'292u}, // one more is not written
        {24, 715'827'883, 4'294'967'256u, 4'294'967'292u}, // where 32-bit sizes wrapped to 2
        {24, std::uint64_t{1} << 40, 4'294'967'256u, 4'294'967'292u},
        {32, 536'870'907, 4'294'967'256u, 4'294'967'292u},
        {32, 536'870'912, 4'294'967'256u, 4'294'967'292u}, // 2^32 bytes of data
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.frames << " frames");
        const auto h = wavHeader(c.frames, 96000, c.bits);
        EXPECT_EQ(Le32(&h[4]), c.riffField);
        EXPECT_EQ(Le32(&h[40]), c.dataField);
        EXPECT_EQ(Le32(&h[28]), 96000u * wavBlockAlign(c.bits)) << "bytes per second";
    }
}

TEST(WavFile, TheWriterStopsAtItsLimitAndTheHeaderSaysWhatItHolds) {
    const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "veska_wav_limit_test";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "limit.wav").string();
    WavWriter writer;
    ASSERT_TRUE(writer.open(path, 24, 10));
    const std::vector<StereoFrame> frames(7, StereoFrame{0x01020300, 0x04050600});
    EXPECT_EQ(writer.append(frames.data(), frames.size()), 7u);
    EXPECT_FALSE(writer.full());
    EXPECT_EQ(writer.append(frames.data(), frames.size()), 3u);
    EXPECT_TRUE(writer.full());
    EXPECT_EQ(writer.append(frames.data(), frames.size()), 0u);
    EXPECT_TRUE(writer.close(44100));
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_EQ(b.size(), kWavHeaderBytes + 10u * 6u);
    EXPECT_EQ(Le32(&b[40]), 60u);
    EXPECT_EQ(Le32(&b[4]), 96u);
    EXPECT_EQ(Le32(&b[24]), 44100u);
    EXPECT_FALSE(writer.open((dir / "bad.wav").string(), 16));
    EXPECT_FALSE(writer.open((dir / "no-such-folder" / "x.wav").string(), 24));
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace vdev

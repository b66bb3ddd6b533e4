// The isochronous side through the device alone: capture packet sizes per rate, the wire formats,
// loop-back bit-exactness and delay, underrun and overrun counting, packet checks, the played WAV.
#include "test_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>

namespace vdev {
namespace {

using test::TestHost;

// Capture room the driver gives each IN packet (its inPacketBytes) and the alternate it streams.
struct CaptureCase {
    std::uint32_t rate;
    std::uint8_t alt;
    // In bytes, not frames. Each room holds more than the largest packet of its case: 288 bytes
    // are 48 frames of 6 bytes, while 44.1 kHz needs at most 45.
    std::uint32_t inRoom;
    std::uint32_t per10ms;
    std::vector<std::uint32_t> packetSizes; // frames a packet may carry
};

TEST(DeviceStreaming, CapturePacketsCarryTheRateOfEachMillisecond) {
    const CaptureCase cases[] = {
        {44100, 2, 288, 441, {44, 45}},
        {48000, 2, 300, 480, {48}},
        {96000, 1, 392, 960, {96}},
        {44100, 1, 192, 441, {44, 45}},
    };
    for (const CaptureCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz alt " << int(c.alt));
        VeskaDevice device;
        TestHost host(device);
        host.startStreams(c.rate, c.alt, 0);
        // Alternate 1 carries 2 bytes per sample and alternate 2 carries 3, so alt + 1 is the
        // sample width. A stereo frame is then 4 or 6 bytes.
        const std::uint32_t fb = frameBytes(c.alt + 1);
        // This first packet is empty and stays out of the list, so the 100 packets measured below
        // each carry a full millisecond.
        EXPECT_TRUE(host.frame(nullptr, c.inRoom).in.empty())
            << "nothing sampled before the first frame ends";
        std::vector<std::uint32_t> frames;
        for (int i = 0; i < 100; ++i) {
            const auto r = host.frame(nullptr, c.inRoom);
            ASSERT_EQ(r.inStatus, sim::PacketResult::Ok);
            ASSERT_EQ(r.in.size() % fb, 0u);
            frames.push_back(static_cast<std::uint32_t>(r.in.size() / fb));
        }
        std::uint32_t extra = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_NE(std::find(c.packetSizes.begin(), c.packetSizes.end(), frames[i]), c.packetSizes.end())
                << "packet " << i << " carried " << frames[i];
            extra += frames[i] == 45 ? 1 : 0;
            // The window slides by one packet, so the sum must hold from any starting point. At
            // 44.1 kHz nine packets of 44 and one of 45 give 441, which forces the 45-frame
            // packets to lie exactly ten apart.
            if (i + 10 <= frames.size()) {
                EXPECT_EQ(std::accumulate(frames.begin() + i, frames.begin() + i + 10, 0u), c.per10ms)
                    << "10 ms from packet " << i;
            }
        }
        if (c.rate == 44100) {
            EXPECT_EQ(extra, 10u) << "one 45-frame packet in every ten";
        }
        EXPECT_EQ(device.counters().overruns, 0u);
        EXPECT_EQ(device.counters().inFrames, std::accumulate(frames.begin(), frames.end(), 0u));
    }
}

// Samples are interleaved L,R, 2 or 3 bytes little-endian: the top bytes of the 32-bit sample.
struct WireCase {
    std::uint8_t alt;
    StereoFrame sample;
    std::vector<std::uint8_t> wire;
    StereoFrame played; // what a 32-bit sample looks like after the wire
};

// The low bytes are cut off, not rounded. On alternate 2, 0x12345678 loses 0x78 and comes back as
// 0x12345600, and -2 (0xFFFFFFFE) becomes 0xFFFFFF00, which is -256. Cutting also keeps 0x7FFFFFFF
// from overflowing.
const WireCase kWireCases[] = {
    {2, {0x12345678, -2}, {0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF}, {0x12345600, -256}},
    {1, {0x12345678, INT32_MIN}, {0x34, 0x12, 0x00, 0x80}, {0x12340000, INT32_MIN}},
    {2, {0x7FFFFFFF, 0x00000100}, {0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x00}, {0x7FFFFF00, 0x00000100}},
};

TEST(DeviceStreaming, CaptureWireFormatFollowsTheAlternate) {
    for (const WireCase& c : kWireCases) {
        SCOPED_TRACE(testing::Message() << "alt " << int(c.alt));
        VeskaDevice device;
        TestHost host(device);
        const StereoFrame sample = c.sample;
        // The source gives the same sample for any index, so the check need not know which frame
        // opens the packet.
        device.setPatternSource([sample](std::uint64_t) { return sample; });
        host.startStreams(48000, c.alt, 0);
        // The first IN packet is empty because nothing has been sampled yet. The second carries
        // the 48 frames that are compared.
        host.frame(nullptr, 400);
        const auto r = host.frame(nullptr, 400);
        ASSERT_EQ(r.in.size(), 48 * c.wire.size());
        EXPECT_EQ(std::vector<std::uint8_t>(r.in.begin(), r.in.begin() + c.wire.size()), c.wire);
    }
}

TEST(DeviceStreaming, PlaybackWireFormatFollowsTheAlternate) {
    for (const WireCase& c : kWireCases) {
        SCOPED_TRACE(testing::Message() << "alt " << int(c.alt));
        VeskaDevice device;
        TestHost host(device);
        host.startStreams(48000, 0, c.alt);
        std::vector<std::uint8_t> packet;
        for (int i = 0; i < 48; ++i) {
            packet.insert(packet.end(), c.wire.begin(), c.wire.end());
        }
        // The converter starts once two packets are queued, so three are enough for some audio to
        // have been played. The queue does not run dry, so the first and the last played frame are
        // both real samples.
        for (int i = 0; i < 3; ++i) {
            host.frame(&packet, std::nullopt);
        }
        const std::vector<StereoFrame> played = device.playedAudio();
        ASSERT_FALSE(played.empty());
        EXPECT_EQ(played.front(), c.played);
        EXPECT_EQ(played.back(), c.played);
    }
}

// A deterministic sample with all bits of the wire width in use.
StereoFrame counterFrame(std::uint32_t k, std::uint32_t bytesPerSample) {
    // Bits the wire would drop are cleared here, so a sent frame can be compared directly with
    // what comes back. The right channel uses ~k and another factor to differ from the left: for k
    // = 0 and 3 bytes, left is 0 and right is 0x7A143500.
    const std::uint32_t mask = bytesPerSample == 2 ? 0xFFFF0000u : 0xFFFFFF00u;
    return {static_cast<std::int32_t>((k * 0x9E3779B1u) & mask),
            static_cast<std::int32_t>((~k * 0x85EBCA6Bu) & mask)};
}

struct LoopCase {
    std::uint32_t rate;
    std::uint8_t playbackAlt, captureAlt;
    std::uint32_t delay; // frames
};

// The driver's OUT cadence: rate/1000 frames per 1 ms packet, at 44.1 kHz one more in every tenth
// packet, at a phase of its own.
std::uint32_t driverFramesInPacket(std::uint32_t rate, std::uint32_t packet) {
    // Ten packets at 44.1 kHz add up to 441 frames, with the extra one in packets 4, 14, 24 and so
    // on. The other rates used here divide evenly by 1000.
    return rate / 1000 + ((rate == 44100 && packet % 10 == 4) ? 1 : 0);
}

TEST(DeviceStreaming, LoopbackReturnsPlaybackBitExactAfterTheDelay) {
    const LoopCase cases[] = {
        {44100, 2, 2, 100}, {48000, 2, 2, 0}, {48000, 1, 1, 37}, {96000, 2, 1, 250}, {44100, 2, 2, 1},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, alternates " << int(c.playbackAlt) << "/"
                                        << int(c.captureAlt) << ", delay " << c.delay);
        VeskaDevice device;
        TestHost host(device);
        // The delay is in sample frames, not milliseconds, so delays of 1 and 37 fall inside a
        // packet.
        device.setLoopback(c.delay);
        host.startStreams(c.rate, c.captureAlt, c.playbackAlt);
        const std::uint32_t playBytes = c.playbackAlt + 1u, capBytes = c.captureAlt + 1u;
        std::vector<StereoFrame> sent, captured;
        for (std::uint32_t p = 0; p < 300; ++p) {
            std::vector<StereoFrame> frames;
            for (std::uint32_t i = 0; i < driverFramesInPacket(c.rate, p); ++i) {
                // The counter runs on across packets because it is the number of frames sent so
                // far. A frame lost, repeated or moved anywhere shifts the sequence and shows up
                // as a mismatch.
                frames.push_back(counterFrame(static_cast<std::uint32_t>(sent.size()), playBytes));
                sent.push_back(frames.back());
            }
            const std::vector<std::uint8_t> packet = test::pack(frames, playBytes);
            const auto r = host.frame(&packet, 1000);
            const std::vector<StereoFrame> in = test::unpack(r.in, capBytes);
            captured.insert(captured.end(), in.begin(), in.end());
        }
        const DeviceCounters counters = device.counters();
        EXPECT_EQ(counters.underruns, 0u);
        EXPECT_EQ(counters.overruns, 0u);
        const std::vector<StereoFrame> played = device.playedAudio();
        ASSERT_GT(played.size(), 1000u);
        // std::equal below walks the whole of played and reads as many frames from sent, so played
        // must not be longer. It may be shorter, because the last frames are still queued when the
        // loop ends.
        ASSERT_LE(played.size(), sent.size());
        EXPECT_TRUE(std::equal(played.begin(), played.end(), sent.begin())) << "the DAC plays what was sent";

        // Where the first played frame sits on the converters' common timeline: all frames sampled
        // before the period it was played in.
        const std::uint64_t firstPlayedIn = device.playedPeriods().front().usbFrame;
        // Capture starts before playback does, so the captured stream opens with frames sampled
        // while nothing was played. t0 counts them by adding up the periods before the first
        // played one.
        std::uint64_t t0 = 0;
        for (const CapturePeriod& p : device.capturePeriods()) {
            t0 += p.usbFrame < firstPlayedIn ? p.produced : 0;
        }
        // Capture may be narrower than playback, as in the 96 kHz case, which plays 24 bits and
        // captures 16. The expected samples are cut to the capture width before comparing.
        const std::uint32_t keep = capBytes == 2 ? 0xFFFF0000u : 0xFFFFFF00u;
        std::size_t mismatches = 0;
        for (std::size_t j = 0; j < captured.size(); ++j) {
            StereoFrame expected{};
            // Captured frame j holds played frame j - delay - t0, and anything earlier is silence.
            // With a t0 of 96 and a delay of 37, the first played frame comes back as captured
            // frame 133. The at() call throws if capture returned more than was played.
            if (j >= c.delay + t0) {
                const StereoFrame& s = played.at(j - c.delay - t0);
                expected = {static_cast<std::int32_t>(s.left & keep),
                            static_cast<std::int32_t>(s.right & keep)};
            }
            // Only the first three differences are reported one by one, so a shifted stream does
            // not flood the output. The counter still goes up for the others, because it is
            // increased before the limit is compared.
            if (!(captured[j] == expected) && mismatches++ < 3) {
                ADD_FAILURE() << "captured frame " << j << " differs";
            }
        }
        EXPECT_EQ(mismatches, 0u);
        // Without this the loop could pass on silence alone.
        EXPECT_GT(captured.size(), c.delay + t0 + 1000) << "enough of the played audio came back";
    }
}

TEST(DeviceStreaming, UnderrunsCountTheFramesThatHadNotArrived) {
    VeskaDevice device;
    TestHost host(device);
    host.startStreams(48000, 0, 2);
    // The stream is open but empty for ten frames. That must not count as underrun, since the
    // converter has not started.
    for (int i = 0; i < 10; ++i) {
        host.frame(nullptr, std::nullopt);
    }
    EXPECT_EQ(device.counters().underruns, 0u) << "the converter waits for its start level";
    EXPECT_FALSE(device.playbackRunning());

    std::vector<StereoFrame> frames(48);
    for (std::uint32_t i = 0; i < 48; ++i) {
        frames[i] = counterFrame(i + 1, 3);
    }
    const std::vector<std::uint8_t> packet = test::pack(frames, 3);
    for (int i = 0; i < 5; ++i) { // 240 frames; the converter starts once 96 are queued
        host.frame(&packet, std::nullopt);
    }
    EXPECT_TRUE(device.playbackRunning());
    for (int i = 0; i < 15; ++i) {
        host.frame(nullptr, std::nullopt);
    }
    const std::vector<StereoFrame> played = device.playedAudio();
    // The converter starts in the second of the 20 frames, so it plays 19 periods, or 912 frames.
    // The host sent 240 of them, which leaves 672 silent ones.
    const std::uint64_t silent = device.counters().underruns;
    EXPECT_EQ(played.size(), 19u * 48u) << "played from the second packet's frame on";
    EXPECT_EQ(silent, played.size() - 240);
    // The silence is recorded per period as well as in the counter, and the two must agree.
    std::uint64_t periodSilence = 0;
    for (const PlayedPeriod& p : device.playedPeriods()) {
        periodSilence += p.silentFrames;
    }
    EXPECT_EQ(periodSilence, silent);
    // Index 239 is the last frame of the fifth packet, and silence begins right after it.
    EXPECT_EQ(played[239], frames[47]);
    EXPECT_EQ(played[240], StereoFrame{}) << "silence where the host sent nothing";

    // Stopping the stream stops the count.
    host.setInterface(kPlaybackInterface, 0);
    // The interface is back on its idle alternate, so five more empty frames must leave the count
    // as it was.
    for (int i = 0; i < 5; ++i) {
        host.frame(nullptr, std::nullopt);
    }
    EXPECT_EQ(device.counters().underruns, silent);
}

TEST(DeviceStreaming, SteadyPlaybackAt44kHzNeverUnderruns) {
    VeskaDevice device;
    TestHost host(device);
    host.startStreams(44100, 2, 2);
    std::uint64_t sentFrames = 0;
    for (std::uint32_t p = 0; p < 2000; ++p) {
        // Only the number of frames matters here, so the packets hold a constant byte. The 2000
        // packets carry 88200 frames of 6 bytes.
        const std::vector<std::uint8_t> packet(driverFramesInPacket(44100, p) * 6, 0x11);
        sentFrames += packet.size() / 6;
        host.frame(&packet, 288);
    }
    const DeviceCounters c = device.counters();
    EXPECT_EQ(c.underruns, 0u);
    EXPECT_EQ(c.overruns, 0u);
    EXPECT_EQ(c.outFrames, sentFrames);
    const std::uint64_t played = device.playedAudio().size();
    // Both values are unsigned, so if more were played than sent the difference would wrap to a
    // huge number and fail too. The bound is two packets of the larger size, 90 frames.
    EXPECT_LE(sentFrames - played, 2u * 45u) << "the FIFO holds about 2 ms";
}

struct OverrunCase {
    std::string what;
    // Empty means the host sends no IN request at all, which is not the same as offering no room.
    std::optional<std::uint32_t> inRoom;
    std::uint16_t maxPacket24;
    std::uint64_t overruns;    // after 20 IN frames at 48 kHz
    std::uint32_t packetBytes; // of each IN packet
};

TEST(DeviceStreaming, OverrunsCountCapturedFramesNoPacketTook) {
    // A packet takes whole 6-byte frames up to the smaller of the room and wMaxPacketSize. A room
    // of 100 bytes holds 16 frames, or 96 bytes, so 32 of the 48 are lost; a limit of 120 bytes
    // holds 20 and loses 28. What did not fit is not carried into the next packet.
    const OverrunCase cases[] = {
        {"room for the whole period", 300, 300, 0, 288},
        {"room for 40 frames", 240, 300, 20 * 8, 240},
        {"room of 100 bytes takes whole frames", 100, 300, 20 * 32, 96},
        {"no IN packets", std::nullopt, 300, 20 * 48, 0},
        {"wMaxPacketSize of 120 caps the packet", 1000, 120, 20 * 28, 120},
    };
    for (const OverrunCase& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceOptions options;
        options.layout.captureMaxPacket24 = c.maxPacket24;
        VeskaDevice device(options);
        TestHost host(device);
        host.startStreams(48000, 2, 0);
        // Nothing has been sampled before this frame, so it can lose nothing. The 20 frames that
        // follow are the ones the expected counts multiply by.
        host.frame(nullptr, c.inRoom);
        for (int i = 0; i < 20; ++i) {
            const auto r = host.frame(nullptr, c.inRoom);
            if (c.inRoom) {
                EXPECT_EQ(r.in.size(), c.packetBytes);
            }
        }
        EXPECT_EQ(device.counters().overruns, c.overruns);
        // The host ending the stream drops what is pending without counting it.
        host.setInterface(kCaptureInterface, 0);
        // One more frame gives anything still pending the chance to be counted, so the check after
        // it shows that stopping really dropped it.
        host.frame(nullptr, std::nullopt);
        EXPECT_EQ(device.counters().overruns, c.overruns);
    }
}

TEST(DeviceStreaming, OutPacketsAreCheckedForWholeFramesAndSize) {
    VeskaDevice device;
    TestHost host(device);
    host.startStreams(48000, 0, 2);
    struct Packet {
        std::uint32_t bytes, frames;
    };
    // The 7-byte packet holds one frame and a stray byte. The 600-byte packet would be 100 frames,
    // but only the 97 that fit in 582 bytes are taken. An empty packet and one of exactly 582
    // bytes raise no counter for bad packets.
    const Packet packets[] = {{288, 48}, {7, 1}, {600, 97}, {0, 0}, {582, 97}};
    for (const Packet& p : packets) {
        const std::vector<std::uint8_t> data(p.bytes, 0);
        // Malformed packets are still accepted; they show up in the counters, not in the status.
        EXPECT_EQ(host.frame(&data, std::nullopt).outStatus, sim::PacketResult::Ok);
    }
    const DeviceCounters c = device.counters();
    EXPECT_EQ(c.partialFrames, 1u) << "7 bytes";
    EXPECT_EQ(c.oversizePackets, 1u) << "600 > 582";
    EXPECT_EQ(c.outPackets, 5u);
    const std::vector<PacketRecord> log = device.packetLog(kPlaybackEndpoint);
    ASSERT_EQ(log.size(), 5u);
    for (std::size_t i = 0; i < log.size(); ++i) {
        // The log keeps the size the host sent, so the long packet shows 600 bytes next to 97
        // frames.
        EXPECT_EQ(log[i].bytes, packets[i].bytes);
        EXPECT_EQ(log[i].frames, packets[i].frames) << "packet " << i;
        EXPECT_EQ(log[i].frame, i);
    }
    EXPECT_EQ(c.outFrames, 48u + 1 + 97 + 97);
}

TEST(DeviceStreaming, PacketsToAnIdleInterfaceAreRefused) {
    VeskaDevice device;
    TestHost host(device);
    // The device is configured, but no streaming alternate is selected, so both audio interfaces
    // are idle. One OUT and one IN packet then make the two refusals counted below.
    host.setConfiguration(1);
    const std::vector<std::uint8_t> packet(288, 0);
    const auto r = host.frame(&packet, 300);
    EXPECT_EQ(r.outStatus, sim::PacketResult::Refused);
    EXPECT_EQ(r.inStatus, sim::PacketResult::Refused);
    EXPECT_TRUE(r.in.empty());
    EXPECT_EQ(device.counters().refusedPackets, 2u);
    EXPECT_EQ(device.counters().outFrames, 0u);
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& p) {
    // Binary mode and stream buffer iterators keep each byte as it is, with no newline conversion
    // or skipped spaces. A file that cannot be opened gives an empty vector, which the size check
    // catches.
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Reads up to 4 bytes, lowest first, without a range check, so the caller must know the buffer is
// long enough. The bytes 00 77 01 00 give 0x00017700, which is 96000.
std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
    }
    return v;
}

TEST(DeviceStreaming, PlayedAudioIsWrittenAsWav) {
    VeskaDevice device;
    TestHost host(device);
    host.startStreams(96000, 0, 2);
    std::vector<StereoFrame> frames(96, StereoFrame{0x12345600, -256});
    const std::vector<std::uint8_t> packet = test::pack(frames, 3);
    for (int i = 0; i < 4; ++i) {
        host.frame(&packet, std::nullopt);
    }
    // Playback starts in the second of the four frames, so three periods of 96 frames are played.
    const std::size_t played = device.playedAudio().size();
    ASSERT_EQ(played, 3u * 96u);
    const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "veska_wav_test";
    std::filesystem::create_directories(dir);
    struct Case {
        std::uint32_t bits;
        std::vector<std::uint8_t> firstFrame;
    };
    // With 24 bits the lowest byte of each sample is left out. With 32 bits it is written first,
    // here as 0x00 for both channels.
    const Case cases[] = {{24, {0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF}},
                          {32, {0x00, 0x56, 0x34, 0x12, 0x00, 0xFF, 0xFF, 0xFF}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        const std::filesystem::path file = dir / ("played" + std::to_string(c.bits) + ".wav");
        ASSERT_TRUE(device.writePlayedWav(file.string(), c.bits));
        const std::vector<std::uint8_t> b = readFile(file);
        // One stereo frame is 6 bytes at 24 bits and 8 at 32, so the files are 1772 and 2348 bytes
        // long with the 44-byte header. The size is asserted first because the reads below use
        // fixed positions.
        const std::uint32_t block = 2 * c.bits / 8;
        ASSERT_EQ(b.size(), 44 + played * block);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
        EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 12), "WAVE");
        EXPECT_EQ(le(b, 20, 2), 1u) << "PCM";
        EXPECT_EQ(le(b, 22, 2), 2u) << "stereo";
        EXPECT_EQ(le(b, 24, 4), 96000u);
        EXPECT_EQ(le(b, 28, 4), 96000u * block);
        EXPECT_EQ(le(b, 32, 2), block);
        EXPECT_EQ(le(b, 34, 2), c.bits);
        EXPECT_EQ(le(b, 40, 4), played * block);
        EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 44, b.begin() + 44 + block), c.firstFrame);
    }
    // Only the widths of 24 and 32 bits are written in this test; 16 must be turned down.
    EXPECT_FALSE(device.writePlayedWav((dir / "played16.wav").string(), 16));
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace vdev

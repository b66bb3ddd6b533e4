// The user-mode audio engine over wdmdriver's wave filter on a simulated VESKA-2 whose analog side
// loops playback back to capture: a program in its own process finds the endpoints, negotiates, and
// plays and records through them at each rate and depth; positions through pause and stop; the filters'
// own properties through the program's requests; a surprise removal with both streams open.
#include "tests/platform_audio/audio_machine_test.h"

#include "device/veska_device.h"
#include "platform/audio/ks_calls.h"
#include "platform/audio/wave_endpoints.h"
#include "platform/audio/wave_stream_client.h"
#include "platform/sim/clock.h"
#include "platform/sim/pnp.h"
#include "platform/sim/portcls.h"
#include "platform/sim/process.h"
#include "platform/sim/usb.h"
#include "platform/win32/handles.h"
#include "rig/wdm_install.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>

namespace {

using audio::WaveEndpoint;
using audio::WaveFormat;
using audio::WaveStreamClient;

// The pin numbers expected of the wave filter. Only the first test compares them; the streams open
// whichever pin FindWaveEndpoints reports.
constexpr ULONG kRenderPin = 0, kCapturePin = 2;

// Frame k of the test signal as 32-bit samples: the top 16 bits of both channels carry k (14 and 13
// bits, so that a 16-bit road keeps it), the next 8 a check byte a 24-bit road keeps, the lowest 8
// bits a byte only a 32-bit container carries.
void Signal(std::uint64_t k, std::int32_t* left, std::int32_t* right) {
    *left = static_cast<std::int32_t>(0x40000000u | (k & 0x3FFF) << 16 | ((k * 37) & 0xFF) << 8 |
                                      ((k * 101) & 0xFF));
    *right =
        static_cast<std::int32_t>(0x20000000u | ((k >> 14) & 0x1FFF) << 16 | ((k * 53) & 0xFF) << 8 | 0x5A);
}
// Rebuilds k from the index bits of both channels, masking off the fixed bit above them. Frame
// 20000 carries 3616 on the left and 1 on the right: 3616 + 1 * 16384 = 20000. Indexes come back
// modulo 2^27.
std::uint64_t Index(std::int32_t left, std::int32_t right) {
    return (static_cast<std::uint32_t>(left) >> 16 & 0x3FFF) |
           (static_cast<std::uint64_t>(right) >> 16 & 0x1FFF) << 14;
}
// Clears the lowest 32 - bits bits: 16 clears 0xFFFF, 24 clears 0xFF and 32 clears nothing. bits
// must be 1 to 32, since 0 would shift by the full width.
std::int32_t Keep(std::int32_t sample, unsigned bits) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(sample) & ~((1u << (32 - bits)) - 1));
}

// Samples in a container of 2, 3 or 4 bytes, from and to 32-bit samples aligned to the top.
void Pack(std::int32_t sample, unsigned bytes, std::uint8_t* out) {
    // Lowest byte first, taken from the top of the sample: 3 bytes use shifts of 8, 16 and 24 and
    // drop the lowest 8 bits, 2 bytes use 16 and 24.
    for (unsigned b = 0; b < bytes; ++b)
        out[b] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(sample) >> (32 - 8 * bytes + 8 * b));
}
// The reverse of Pack. Bits that the container lacks come back as zero, just as Keep leaves them
// in the expected sample.
std::int32_t Unpack(const std::uint8_t* in, unsigned bytes) {
    std::uint32_t v = 0;
    for (unsigned b = 0; b < bytes; ++b)
        v |= static_cast<std::uint32_t>(in[b]) << (32 - 8 * bytes + 8 * b);
    return static_cast<std::int32_t>(v);
}

// What a program renders and what it checks of what comes back.
struct Loop {
    explicit Loop(const WaveFormat& f) : format(f) {}
    // Fills the render stream's buffers. rendered carries on from one call to the next, so the
    // frame numbers run without a gap across buffers.
    void render(std::uint8_t* data, ULONG bytes) {
        const unsigned sample = format.bits / 8;
        for (ULONG at = 0; at + 2 * sample <= bytes; at += 2 * sample) {
            std::int32_t l, r;
            Signal(rendered++, &l, &r);
            Pack(l, sample, data + at);
            Pack(r, sample, data + at + sample);
        }
    }
    // bits: what the road keeps of each sample.
    void capture(const std::uint8_t* data, ULONG bytes, unsigned bits) {
        const unsigned sample = format.bits / 8;
        for (ULONG at = 0; at + 2 * sample <= bytes; at += 2 * sample) {
            const std::int32_t l = Unpack(data + at, sample), r = Unpack(data + at + sample, sample);
            // Zeros count as silence only before the first signal frame. The fixed bits 0x40000000
            // and 0x20000000 keep a signal frame from being zero, so the two cannot be confused; a
            // zero frame later on is a fault.
            if (!next && l == 0 && r == 0) {
                ++leadingSilence;
                continue;
            }
            // Recording may begin at any frame of the signal, so the count starts from whichever
            // arrives first.
            if (!next)
                next = Index(l, r);
            std::int32_t el, er;
            Signal(*next, &el, &er);
            if (l != Keep(el, bits) || r != Keep(er, bits)) {
                if (faults++ == 0)
                    firstFault = "frame " + std::to_string(*next) + " came back as " + std::to_string(l) +
                                 "," + std::to_string(r);
                // Takes up the count at the frame that came, so one jump in the signal costs one
                // fault and not one for every frame after it.
                next = Index(l, r);
            }
            // Faulty frames move the count and are captured too, so captured says how much came
            // back and faults whether it was right.
            ++*next;
            ++captured;
        }
    }
    WaveFormat format;
    std::uint64_t rendered = 0;
    std::uint64_t captured = 0;
    std::uint64_t leadingSilence = 0;
    std::uint64_t faults = 0;
    // The frame expected next, empty until the first frame that is not silent.
    std::optional<std::uint64_t> next;
    std::string firstFault;
};

class WaveStreamClientTest : public audiotest::AudioMachineTest {
protected:
    // Closes the streams while the machine still stands; the members' destructors would run only
    // after the base's TearDown.
    void TearDown() override {
        render_.close();
        capture_.close();
        AudioMachineTest::TearDown();
    }
    WaveEndpoint Endpoint(bool capture) {
        // Takes the first endpoint of the direction. Without one the test is marked as failed but
        // goes on with an empty endpoint.
        for (const WaveEndpoint& e : audio::FindWaveEndpoints())
            if (e.capture == capture)
                return e;
        ADD_FAILURE() << "no " << (capture ? "capture" : "render") << " endpoint";
        return {};
    }
    // Opens both streams over one loop with buffers of 10 ms.
    void Open(Loop& loop, unsigned bits, ULONG buffers = 4) {
        // A hundredth of a second is a whole number of frames at each rate used: 441, 480 and 960.
        // The callbacks below keep a reference to loop, so it has to outlive every service() call.
        const ULONG frames = loop.format.rate / 100;
        ASSERT_EQ(render_.open(Endpoint(false), loop.format, frames, buffers,
                               [&loop](std::uint8_t* d, ULONG n) { loop.render(d, n); }),
                  ERROR_SUCCESS);
        ASSERT_EQ(capture_.open(Endpoint(true), loop.format, frames, buffers,
                                [&loop, bits](std::uint8_t* d, ULONG n) { loop.capture(d, n, bits); }),
                  ERROR_SUCCESS);
    }
    void Run(unsigned ms) {
        // Services both streams after each millisecond and stops at the first error, so a test
        // that expects errors cannot use this helper.
        for (unsigned i = 0; i < ms; ++i) {
            sim::clock::advance(1);
            ASSERT_EQ(render_.service(), ERROR_SUCCESS);
            ASSERT_EQ(capture_.service(), ERROR_SUCCESS);
        }
    }
    KSAUDIO_POSITION Position(const WaveStreamClient& s) {
        KSAUDIO_POSITION p{};
        EXPECT_EQ(s.position(&p), ERROR_SUCCESS);
        return p;
    }

    WaveStreamClient render_;
    WaveStreamClient capture_;
};

TEST_F(WaveStreamClientTest, FindsBothEndpointsAndNegotiatesWithThem) {
    const std::vector<WaveEndpoint> endpoints = audio::FindWaveEndpoints();
    ASSERT_EQ(endpoints.size(), 2u); // the topology filter has no streaming pin
    // Both directions are pins of one filter, so they share its path.
    EXPECT_EQ(endpoints[0].filterPath, endpoints[1].filterPath);
    for (const WaveEndpoint& e : endpoints) {
        EXPECT_EQ(e.pin, e.capture ? kCapturePin : kRenderPin);
        ASSERT_EQ(e.ranges.size(), 1u);
        EXPECT_EQ(e.ranges[0].MaximumSampleFrequency, 96000u);
    }
    // The device runs at its power-on rate: the proposal carries it; a range without it gets none.
    WaveFormat proposed{};
    ASSERT_EQ(audio::ProposeFormat(Endpoint(false), 44100, 96000, 16, 24, &proposed), ERROR_SUCCESS);
    EXPECT_EQ(proposed.rate, 44100u);
    EXPECT_EQ(proposed.significantBits(), 24u);
    EXPECT_TRUE(proposed.extensible);
    EXPECT_EQ(audio::ProposeFormat(Endpoint(false), 48000, 96000, 16, 24, &proposed), ERROR_NO_MATCH);

    // A pin takes one stream at a time.
    Loop loop({48000, 16, 0, false});
    Open(loop, 16);
    WaveStreamClient second;
    // render_ already holds this pin. Any error will do, but the refused client must not count
    // itself open.
    EXPECT_NE(second.open(Endpoint(false), loop.format, 480, 2, [](std::uint8_t*, ULONG) {}), ERROR_SUCCESS);
    EXPECT_FALSE(second.isOpen());
}

TEST_F(WaveStreamClientTest, PlaysAndRecordsBitExactAtEachRateAndDepth) {
    struct Case {
        WaveFormat format;
        unsigned bits; // what the road keeps: the container's (at most the 24 of the wire), 16 for a
                       // 96000 Hz capture
    };
    // The expected bits can be fewer than the container holds: {96000, 32, 32} expects 16, and as
    // all four bytes are compared, the two low ones must come back as zero.
    const Case cases[] = {
        {{44100, 16, 0, false}, 16}, {{48000, 24, 0, false}, 24}, {{96000, 24, 0, false}, 16},
        {{44100, 24, 24, true}, 24}, {{48000, 32, 24, true}, 24}, {{96000, 32, 32, true}, 16},
        {{48000, 16, 16, true}, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format.rate << " Hz, " << c.format.bits << " bits"
                                        << (c.format.extensible ? " extensible" : ""));
        Loop loop(c.format);
        Open(loop, c.bits);
        ASSERT_EQ(render_.run(), ERROR_SUCCESS);
        ASSERT_EQ(capture_.run(), ERROR_SUCCESS);
        Run(400);
        EXPECT_EQ(loop.faults, 0u) << loop.firstFault;
        // More than a quarter of a second out of 400 ms: at 48000 Hz over 12000 of 19200 frames,
        // leaving room for the delay of the loop.
        EXPECT_GT(loop.captured, c.format.rate / 4) << "a quarter second came back";
        ASSERT_TRUE(loop.next.has_value());
        const KSAUDIO_POSITION played = Position(render_);
        EXPECT_GT(played.PlayOffset, 0u);
        EXPECT_LE(played.PlayOffset, played.WriteOffset);
        // Each finished buffer is queued again, so the written amount stays four buffers, the
        // default of Open, ahead of the finished ones. With 2880-byte buffers, 10 done means 14 *
        // 2880 = 40320.
        EXPECT_EQ(played.WriteOffset, (render_.buffersDone() + 4) * render_.bufferBytes());
        EXPECT_EQ(played.PlayOffset % c.format.frameBytes(), 0u);
        // At least, not exactly: the position may already lie inside the buffer being filled.
        EXPECT_GE(Position(capture_).PlayOffset, capture_.buffersDone() * capture_.bufferBytes());
        // Closed within the loop, because the next case opens the same pins and this case's Loop
        // is about to go.
        render_.close();
        capture_.close();
    }
}

TEST_F(WaveStreamClientTest, PositionsHoldWhilePausedAndRestartAfterStop) {
    Loop loop({48000, 24, 0, false});
    Open(loop, 24);
    ASSERT_EQ(render_.run(), ERROR_SUCCESS);
    ASSERT_EQ(capture_.run(), ERROR_SUCCESS);
    Run(200);
    ASSERT_EQ(render_.pause(), ERROR_SUCCESS);
    ASSERT_EQ(capture_.pause(), ERROR_SUCCESS);
    const KSAUDIO_POSITION held = Position(render_);
    const std::uint64_t done = render_.buffersDone();
    // The clock and the service calls go on, so the position holds because of the pause and not
    // because time stood still.
    Run(100);
    EXPECT_EQ(Position(render_).PlayOffset, held.PlayOffset);
    EXPECT_EQ(render_.buffersDone(), done) << "nothing played while paused";
    ASSERT_EQ(render_.run(), ERROR_SUCCESS);
    ASSERT_EQ(capture_.run(), ERROR_SUCCESS);
    Run(100);
    EXPECT_GT(Position(render_).PlayOffset, held.PlayOffset) << "on from where it held";
    EXPECT_GT(render_.buffersDone(), done);

    // Unlike a pause, a stop sets the positions back to zero and returns the queued buffers, yet
    // the streams stay open and run() starts them again.
    ASSERT_EQ(render_.stop(), ERROR_SUCCESS);
    ASSERT_EQ(capture_.stop(), ERROR_SUCCESS);
    EXPECT_EQ(Position(render_).PlayOffset, 0u);
    EXPECT_EQ(Position(render_).WriteOffset, 0u);
    EXPECT_EQ(sim::portcls::live().streamRequests, 0) << "STOP gave every buffer back";
    // captured is not reset by the stop, so progress is measured from here: 4800 frames are 100
    // ms, half of the run that follows.
    const std::uint64_t before = loop.captured;
    ASSERT_EQ(render_.run(), ERROR_SUCCESS);
    ASSERT_EQ(capture_.run(), ERROR_SUCCESS);
    Run(200);
    EXPECT_GT(loop.captured, before + 4800);
    EXPECT_GT(Position(render_).PlayOffset, 0u);
}

TEST_F(WaveStreamClientTest, FilterPropertiesAnswerTheProgramsRequests) {
    HANDLE filter = audio::OpenWaveFilter(Endpoint(false));
    ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    const KSPROPERTY id = audio::KsRequest(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID);
    ULONG answered = 0;
    // Without a buffer the request fails with ERROR_MORE_DATA and reports the size needed, so a
    // caller can ask first and fetch afterwards.
    EXPECT_EQ(audio::KsProperty(filter, &id, sizeof id, nullptr, 0, &answered), ERROR_MORE_DATA);
    EXPECT_EQ(answered, sizeof(KSCOMPONENTID));
    KSCOMPONENTID component{};
    ASSERT_EQ(audio::KsGet(filter, &id, sizeof id, &component), ERROR_SUCCESS);
    EXPECT_EQ(component.Version, 1u);
    EXPECT_EQ(component.Revision, 2u);

    KSP_NODE node{};
    node.Property = audio::KsRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG,
                                     KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY);
    node.NodeId = 0;
    ULONG mask = 0x3F;
    EXPECT_EQ(audio::KsProperty(filter, &node, sizeof node, &mask, sizeof mask), ERROR_SUCCESS);
    // Three speakers are refused, where the six of 0x3F were accepted.
    mask = 0x7;
    EXPECT_NE(audio::KsProperty(filter, &node, sizeof node, &mask, sizeof mask), ERROR_SUCCESS);
    // Only the request type changes from set to get, and reading the configuration fails.
    node.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
    EXPECT_NE(audio::KsProperty(filter, &node, sizeof node, &mask, sizeof mask), ERROR_SUCCESS);
    CloseHandle(filter);

    // Formats stay stereo whatever the configuration says.
    WaveFormat proposed{};
    // A lower rate limit of 0 admits whatever rate the device is running at.
    ASSERT_EQ(audio::ProposeFormat(Endpoint(false), 0, 96000, 16, 24, &proposed), ERROR_SUCCESS);
}

TEST_F(WaveStreamClientTest, ASurpriseRemovalFailsTheStreamsRequestsAndLeavesNothing) {
    Loop loop({48000, 16, 0, false});
    Open(loop, 16);
    ASSERT_EQ(render_.run(), ERROR_SUCCESS);
    ASSERT_EQ(capture_.run(), ERROR_SUCCESS);
    Run(100);
    unplug();
    // The clock is moved by hand because Run would assert that service() succeeds, while here it
    // has to fail.
    sim::clock::advance(5);
    EXPECT_NE(render_.service(), ERROR_SUCCESS);
    EXPECT_NE(capture_.service(), ERROR_SUCCESS);
    KSAUDIO_POSITION p{};
    EXPECT_NE(render_.position(&p), ERROR_SUCCESS);
    EXPECT_NE(render_.run(), ERROR_SUCCESS) << "a failed stream only closes";
    // A failed stream can still be closed, and closing must leave no request behind in the port
    // class.
    render_.close();
    capture_.close();
    EXPECT_EQ(sim::portcls::live().streamRequests, 0);
    EXPECT_TRUE(audio::FindWaveEndpoints().empty());
}

} // namespace

// The wave stream's data path as Port Class and usbdriver drive it: the test plays usbdriver on the
// recording link (it takes render slots out of the attached ring and puts capture periods in) and the
// port (its port stream cuts queued client buffers into page mappings; the test calls Service,
// MappingAvailable and RevokeMappings as the port's DPC does).
#include "tests/support/machine_test.h"
#include "tests/wdmdriver/formats.h"
#include "tests/wdmdriver/wdm_probe.h"

#include "wdmdriver/filter_pins.h"
#include "wdmdriver/wave_sample_copy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace wdmtest {
namespace {

using wdmprobe::MiniportUnderTest;
using wdmprobe::Sent;

constexpr size_t PAGE = 4096;

// The client's sample i (interleaved, any channel) as bytesPerSample little-endian bytes, and the slot
// usbdriver sees for it. 24-bit samples cover the whole range; the low byte of a capture slot is noise
// that the conversion must drop.
ULONG ClientSample(ULONGLONG i, ULONG bytesPerSample) {
    const ULONG bits = bytesPerSample * 8;
    const auto v = static_cast<ULONG>((i * 2654435761u) >> 7);
    return bits == 32 ? v : v & ((1u << bits) - 1);
}
ULONG SlotOf(ULONG sample, ULONG bytesPerSample) {
    return bytesPerSample == 4 ? sample : sample << (32 - bytesPerSample * 8);
}

// Client buffers in page-aligned memory from a chosen offset, reused in turn once completed.
class BufferArena {
public:
    BufferArena(size_t buffers, size_t bytes, size_t pageOffset)
        : raw_(buffers * bytes + 2 * PAGE), bytes_(bytes), count_(buffers) {
        const auto base = reinterpret_cast<uintptr_t>(raw_.data());
        start_ = raw_.data() + (PAGE - base % PAGE) % PAGE + pageOffset;
    }
    std::uint8_t* slot(ULONGLONG k) { return start_ + (k % count_) * bytes_; }
    size_t bytes() const { return bytes_; }
    size_t count() const { return count_; }

private:
    std::vector<std::uint8_t> raw_;
    std::uint8_t* start_;
    size_t bytes_;
    size_t count_;
};

class StreamTest : public veska::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        m_ = std::make_unique<MiniportUnderTest>();
        ASSERT_EQ(m_->initStatus(), STATUS_SUCCESS);
        // An opened engine: a service counts one transfer.
        m_->setEngine({.maxInSamples = 49, .samplesPerOutUrb = 96, .packetsPerOutUrb = 2, .bufferCount = 4});
    }
    void TearDown() override {
        m_.reset();
        MachineTest::TearDown(); // no pool left: storage, objects and streams are gone
    }
    int Open(bool capture, const std::vector<std::uint8_t>& format) {
        int stream = -1;
        EXPECT_EQ(
            m_->newStream(capture ? WAVE_PIN_CAPTURE : WAVE_PIN_RENDER, capture, AsFormat(format), &stream),
            STATUS_SUCCESS);
        return stream;
    }
    void Step(int stream, std::initializer_list<KSSTATE> states) {
        for (KSSTATE s : states)
            ASSERT_EQ(m_->setState(stream, s), STATUS_SUCCESS);
    }
    // usbdriver's OUT transfer: takes frames x 2 slots when the ring holds them, checks them against
    // the client's samples from *next on. Returns the samples taken.
    ULONG Consume(ULONG frames, ULONG bytesPerSample, ULONGLONG* next, ULONGLONG* wrong) {
        WdmAudioRingBuffer* ring = m_->ring(0);
        if (ring == nullptr || GetRingFillCount(ring) < static_cast<LONG>(2 * frames))
            return 0;
        std::vector<ULONG> slots(2 * frames);
        ReadRingBuffer(ring, slots.data(), static_cast<LONG>(slots.size()));
        for (ULONG s : slots)
            if (s != SlotOf(ClientSample((*next)++, bytesPerSample), bytesPerSample))
                ++*wrong;
        return 2 * frames;
    }
    // usbdriver's input period: frames x 2 slots of the client's samples from *next on, with noise in
    // the bytes below the sample.
    void Produce(ULONG frames, ULONG bytesPerSample, ULONGLONG* next) {
        std::vector<ULONG> slots(2 * frames);
        for (ULONG& s : slots)
            s = SlotOf(ClientSample((*next)++, bytesPerSample), bytesPerSample) |
                (bytesPerSample == 4 ? 0 : 0x5Au);
        WriteRingBuffer(m_->ring(1), slots.data(), static_cast<LONG>(slots.size()));
    }
    std::unique_ptr<MiniportUnderTest> m_;
};

void Put(std::uint8_t* at, ULONG sample, ULONG bytesPerSample) {
    for (ULONG b = 0; b < bytesPerSample; ++b)
        at[b] = static_cast<std::uint8_t>(sample >> (8 * b));
}
ULONG Get(const std::uint8_t* at, ULONG bytesPerSample) {
    ULONG v = 0;
    for (ULONG b = 0; b < bytesPerSample; ++b)
        v |= static_cast<ULONG>(at[b]) << (8 * b);
    return v;
}

TEST(WaveSampleCopy, ConvertsEachDepthToAndFromTheSlot) {
    struct Case {
        ULONG bytesPerSample;
        std::vector<std::uint8_t> client;
        std::vector<std::uint8_t> slot;
    };
    const Case cases[] = {
        {2, {0x34, 0x12}, {0x00, 0x00, 0x34, 0x12}},
        {2, {0xFE, 0xFF}, {0x00, 0x00, 0xFE, 0xFF}},
        {3, {0x56, 0x34, 0x12}, {0x00, 0x56, 0x34, 0x12}},
        {3, {0xFF, 0xFF, 0x7F}, {0x00, 0xFF, 0xFF, 0x7F}},
        {4, {0x78, 0x56, 0x34, 0x12}, {0x78, 0x56, 0x34, 0x12}},
    };
    for (const Case& c : cases) {
        std::uint8_t slot[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        PackSamples(slot, c.client.data(), 1, c.bytesPerSample);
        EXPECT_EQ(std::vector<std::uint8_t>(slot, slot + 4), c.slot) << c.bytesPerSample;
        // Capture drops the bytes below the sample.
        std::uint8_t noisy[4];
        std::memcpy(noisy, c.slot.data(), 4);
        if (c.bytesPerSample < 4)
            noisy[0] = 0x5A;
        std::uint8_t back[4] = {};
        UnpackSamples(back, noisy, 1, c.bytesPerSample);
        EXPECT_EQ(std::vector<std::uint8_t>(back, back + c.bytesPerSample), c.client) << c.bytesPerSample;
    }
}

// Minutes of simulated streaming on whole pages and on odd page offsets, every depth, both directions:
// every sample arrives exactly once and in order, the stream never stalls on a sample or frame split
// by a page, and the position is what was moved.
TEST_F(StreamTest, StreamsBitExactAcrossPageSplitsWithoutStalling) {
    struct Case {
        bool capture;
        USHORT bits;
        ULONG seconds;
        size_t pageOffset;
    };
    const Case cases[] = {
        {false, 24, 120, 0}, {true, 24, 120, 0}, {false, 16, 10, 1}, {true, 16, 10, 3},
        {false, 32, 10, 2},  {true, 32, 10, 6},  {false, 24, 10, 1}, {true, 24, 10, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << (c.capture ? "capture " : "render ") << c.bits << " bits, offset " << c.pageOffset);
        const ULONG bps = c.bits / 8u;
        const int s = Open(c.capture, MakeFormat(c.bits == 16 ? Pcm(48000, 16) : Extensible(48000, c.bits)));
        // Four 10 ms buffers at a time (480 frames), so every buffer boundary lands elsewhere in a page.
        BufferArena arena(4, 480 * 2 * bps, c.pageOffset);
        ULONGLONG queued = 0;
        ULONGLONG completed = 0;
        ULONGLONG next = 0;    // usbdriver's side: next sample it takes or gives
        ULONGLONG checked = 0; // capture: next sample checked in a completed buffer
        ULONGLONG wrong = 0;
        auto refill = [&] {
            while (queued < completed + arena.count()) {
                std::uint8_t* b = arena.slot(queued);
                if (!c.capture)
                    for (size_t i = 0; i < arena.bytes() / bps; ++i)
                        Put(b + i * bps, ClientSample(queued * (arena.bytes() / bps) + i, bps), bps);
                m_->queueBuffer(s, b, arena.bytes());
                ++queued;
            }
        };
        refill();
        Step(s, {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
        ASSERT_EQ(m_->openChannels(c.capture ? 1 : 0), 2);
        ULONGLONG moved = 0;
        for (ULONG ms = 0; ms < c.seconds * 1000; ms += 2) {
            if (c.capture)
                Produce(96, bps, &next);
            else
                moved += Consume(96, bps, &next, &wrong);
            m_->service(s);
            const ULONG done = m_->completedBuffers(s);
            for (; completed < done; ++completed)
                if (c.capture) {
                    const std::uint8_t* b = arena.slot(completed);
                    for (size_t i = 0; i < arena.bytes() / bps; ++i)
                        if (Get(b + i * bps, bps) != ClientSample(checked++, bps))
                            ++wrong;
                }
            refill();
        }
        EXPECT_EQ(wrong, 0u);
        if (c.capture) {
            // Everything produced went out, but for what the last, unfinished buffer holds.
            EXPECT_GE(completed * arena.bytes() / bps + arena.bytes() / bps, next);
            EXPECT_EQ(m_->position(s), next * bps);
        } else {
            EXPECT_GE(moved, c.seconds * 48000ull * 2 * 99 / 100); // never starved for long
            EXPECT_EQ(m_->position(s), moved * bps);
        }
        EXPECT_EQ(m_->unmatchedReleases(s), 0u);
        Step(s, {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP});
        m_->closeStream(s);
    }
}

// Pausing keeps what the render ring holds and the capture mapping held; positions hold through
// ACQUIRE and PAUSE and restart at 0 after STOP.
TEST_F(StreamTest, PositionsAndQueuedAudioHoldThroughPauseAndRestartAfterStop) {
    for (bool capture : {false, true}) {
        SCOPED_TRACE(capture ? "capture" : "render");
        const int s = Open(capture, MakeFormat(Pcm(48000, 16)));
        BufferArena arena(8, 4000, 10);
        for (size_t k = 0; k < arena.count(); ++k) {
            for (size_t i = 0; i < arena.bytes() / 2; ++i)
                Put(arena.slot(k) + 2 * i, ClientSample(k * (arena.bytes() / 2) + i, 2), 2);
            m_->queueBuffer(s, arena.slot(k), arena.bytes());
        }
        Step(s, {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
        ULONGLONG next = 0;
        ULONGLONG wrong = 0;
        for (int i = 0; i < 10; ++i) {
            if (capture)
                Produce(96, 2, &next);
            else
                Consume(96, 2, &next, &wrong);
            m_->service(s);
        }
        const ULONGLONG before = m_->position(s);
        EXPECT_EQ(before, next * 2);
        const ULONG outstanding = m_->outstandingMappings(s);
        const LONG queuedSlots = capture ? 0 : GetRingFillCount(m_->ring(0));
        Step(s, {KSSTATE_PAUSE});
        EXPECT_EQ(m_->openChannels(capture ? 1 : 0), 0);
        EXPECT_FALSE(m_->callbackEnabled(capture ? 1 : 0));
        EXPECT_EQ(m_->position(s), before);
        Step(s, {KSSTATE_ACQUIRE});
        EXPECT_EQ(m_->position(s), before);
        Step(s, {KSSTATE_PAUSE, KSSTATE_RUN});
        EXPECT_EQ(m_->openChannels(capture ? 1 : 0), 2);
        EXPECT_EQ(m_->outstandingMappings(s), outstanding); // the held mapping is still being filled
        if (!capture) {
            EXPECT_GE(GetRingFillCount(m_->ring(0)), queuedSlots); // nothing queued was dropped
        }
        for (int i = 0; i < 10; ++i) {
            if (capture)
                Produce(96, 2, &next);
            else
                Consume(96, 2, &next, &wrong);
            m_->service(s);
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(m_->position(s), next * 2);
        if (capture) {
            // Filled in order across the pause: the first buffer holds samples 0.. without a gap.
            ASSERT_GE(m_->completedBuffers(s), 1u);
            for (size_t i = 0; i < arena.bytes() / 2; ++i)
                ASSERT_EQ(Get(arena.slot(0) + 2 * i, 2), ClientSample(i, 2)) << i;
        }
        Step(s, {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP});
        EXPECT_EQ(m_->position(s), 0u);
        EXPECT_EQ(m_->ring(capture ? 1 : 0), nullptr);
        EXPECT_EQ(m_->unmatchedReleases(s), 0u);
        m_->closeStream(s);
    }
}

// Whatever state a stream is left in, its channels close before its buffers are withdrawn, and they
// are withdrawn before they are freed (the pool check at teardown sees the frees).
TEST_F(StreamTest, ChannelsCloseBeforeBuffersAreWithdrawnAtStopAndAtDestruction) {
    struct Case {
        bool capture;
        KSSTATE leftIn;
        bool destroy; // else stepped down to STOP
    };
    const Case cases[] = {{false, KSSTATE_RUN, true},  {true, KSSTATE_RUN, true},
                          {true, KSSTATE_PAUSE, true}, {false, KSSTATE_PAUSE, true},
                          {false, KSSTATE_RUN, false}, {true, KSSTATE_RUN, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.capture << " " << c.leftIn << " " << c.destroy);
        const int s = Open(c.capture, MakeFormat(Pcm(48000, 16)));
        Step(s, {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
        if (c.leftIn == KSSTATE_PAUSE)
            Step(s, {KSSTATE_PAUSE});
        m_->takeSent();
        if (c.destroy)
            m_->closeStream(s);
        else
            Step(s, {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP});
        const std::vector<Sent> sent = m_->takeSent();
        size_t lastStop = 0;
        size_t firstWithdraw = sent.size();
        for (size_t i = 0; i < sent.size(); ++i) {
            if (sent[i].code == LINK_STOP_STREAM || sent[i].code == LINK_SET_NOTIFY_CALLBACK)
                lastStop = i;
            if ((sent[i].code == LINK_ATTACH_RING && sent[i].params.attachRing.ring == nullptr) ||
                (sent[i].code == LINK_SET_CLIENT_BUFFER && sent[i].params.setClientBuffer.buffer == nullptr))
                firstWithdraw = i < firstWithdraw ? i : firstWithdraw;
        }
        ASSERT_LT(firstWithdraw, sent.size());
        if (c.leftIn == KSSTATE_RUN) {
            EXPECT_LT(lastStop, firstWithdraw);
        }
        EXPECT_EQ(m_->openChannels(c.capture ? 1 : 0), 0);
        EXPECT_FALSE(m_->callbackEnabled(c.capture ? 1 : 0));
        EXPECT_EQ(m_->ring(c.capture ? 1 : 0), nullptr);
        if (c.capture) {
            EXPECT_EQ(m_->captureBuffer(), nullptr);
        }
        if (!c.destroy)
            m_->closeStream(s);
    }
}

TEST_F(StreamTest, RevokingReportsOnlyAHeldMappingAndDropsASplitFrame) {
    const int s = Open(true, MakeFormat(Extensible(48000, 24))); // 6-byte frames
    Step(s, {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
    ULONG revoked = 7;
    EXPECT_EQ(m_->revoke(s, &revoked), STATUS_SUCCESS);
    EXPECT_EQ(revoked, 0u);
    BufferArena arena(3, 4100, 0); // pages of 4096 and 4 bytes: a frame splits 4 + 2
    m_->queueBuffer(s, arena.slot(0), arena.bytes());
    m_->mappingAvailable(s); // nothing captured yet: the mapping stays held
    EXPECT_EQ(m_->outstandingMappings(s), 1u);
    EXPECT_EQ(m_->revoke(s, &revoked), STATUS_SUCCESS);
    EXPECT_EQ(revoked, 1u);
    EXPECT_EQ(m_->openChannels(1), 2); // still running

    ULONGLONG next = 0;
    m_->queueBuffer(s, arena.slot(1), arena.bytes());
    Produce(683, 3, &next); // 682 frames and 4 bytes fill the page, 2 bytes go to the next mapping
    m_->service(s);
    Produce(1, 3, &next); // 2 of its bytes end the buffer; 4 are carried, with no mapping left
    m_->service(s);
    EXPECT_EQ(m_->outstandingMappings(s), 0u);
    EXPECT_EQ(m_->revoke(s, &revoked), STATUS_SUCCESS);
    EXPECT_EQ(revoked, 0u);
    // The next buffer starts on a whole frame: the carried bytes went with the revocation.
    const ULONGLONG first = next;
    Produce(10, 3, &next);
    m_->queueBuffer(s, arena.slot(2), arena.bytes());
    m_->mappingAvailable(s);
    EXPECT_EQ(Get(arena.slot(2), 3), ClientSample(first, 3));
    EXPECT_EQ(Get(arena.slot(2) + 3, 3), ClientSample(first + 1, 3));
    EXPECT_EQ(m_->unmatchedReleases(s), 0u);
}

// D3 stops all of usbdriver's streaming; back at D0 a stream still in RUN opens its channels again,
// a paused one does not.
TEST_F(StreamTest, StreamsInRunAreRestartedAfterD3) {
    const int render = Open(false, MakeFormat(Pcm(48000, 16)));
    const int capture = Open(true, MakeFormat(Pcm(48000, 16)));
    Step(render, {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
    Step(capture, {KSSTATE_ACQUIRE, KSSTATE_PAUSE});
    m_->takeSent();
    m_->power(PowerDeviceD3);
    m_->power(PowerDeviceD0);
    std::vector<Sent> sent = m_->takeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].code, LINK_STOP_STREAM);
    EXPECT_EQ(sent[0].params.stream.direction, LINK_STOP_ALL_DIRECTION);
    EXPECT_EQ(sent[1].code, LINK_START_STREAM);
    EXPECT_EQ(sent[1].params.stream.direction, 0u);
    EXPECT_EQ(sent[1].params.stream.pin, WAVE_PIN_RENDER);
    EXPECT_EQ(sent[1].params.stream.channels, 2u);
    // D1 and D2 do nothing, so D0 after them restarts nothing.
    m_->power(PowerDeviceD1);
    m_->power(PowerDeviceD0);
    EXPECT_TRUE(m_->takeSent().empty());
}

TEST_F(StreamTest, AFormatUsbdriverRefusesIsNotAdopted) {
    const int s = Open(false, MakeFormat(Pcm(48000, 16)));
    m_->answers().formatStatus = STATUS_INVALID_PARAMETER;
    EXPECT_EQ(m_->setFormat(s, AsFormat(MakeFormat(Extensible(48000, 32)))), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_->framing(s).FrameSize, 2u * 2u * 256u);
    EXPECT_EQ(m_->normalize(s, 192000), 10000000);
    m_->answers().formatStatus = STATUS_SUCCESS;
    ASSERT_EQ(m_->setFormat(s, AsFormat(MakeFormat(Extensible(48000, 24)))), STATUS_SUCCESS);
    EXPECT_EQ(m_->normalize(s, 288000), 9999996); // 10,000,000 / 6 is cut to 1,666,666
    ASSERT_EQ(m_->setFormat(s, AsFormat(MakeFormat(Extensible(48000, 32)))), STATUS_SUCCESS);
    EXPECT_EQ(m_->normalize(s, 384000), 10000000);
    Step(s, {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
    EXPECT_EQ(m_->setFormat(s, AsFormat(MakeFormat(Pcm(48000, 16)))), STATUS_INVALID_DEVICE_REQUEST);
}

// usbdriver's completions run on their own processor: a render ring read and a capture ring written
// while the port's DPC services both streams and the client queues buffers (for the thread sanitizer).
TEST_F(StreamTest, CopiesRaceCleanlyWithUsbdriversCompletions) {
    const int render = Open(false, MakeFormat(Extensible(48000, 24)));
    const int capture = Open(true, MakeFormat(Extensible(48000, 24)));
    BufferArena out(4, 2880, 7);
    BufferArena in(4, 2880, 3);
    ULONGLONG queuedOut = 0;
    ULONGLONG queuedIn = 0;
    auto refill = [&](int s, BufferArena& arena, ULONGLONG& queued, bool fill) {
        while (queued < m_->completedBuffers(s) + arena.count()) {
            if (fill)
                for (size_t i = 0; i < arena.bytes() / 3; ++i)
                    Put(arena.slot(queued) + 3 * i, ClientSample(queued * (arena.bytes() / 3) + i, 3), 3);
            m_->queueBuffer(s, arena.slot(queued), arena.bytes());
            ++queued;
        }
    };
    refill(render, out, queuedOut, true);
    refill(capture, in, queuedIn, false);
    Step(render, {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
    Step(capture, {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
    std::atomic<bool> done{false};
    ULONGLONG wrong = 0;
    std::thread completions([&] {
        ULONGLONG taken = 0;
        ULONGLONG given = 0;
        while (!done.load()) {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            Consume(96, 3, &taken, &wrong);
            Produce(49, 3, &given);
            KeLowerIrql(old);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 3000; ++i) {
        m_->service(render);
        m_->service(capture);
        (void)m_->position(render);
        refill(render, out, queuedOut, true);
        refill(capture, in, queuedIn, false);
    }
    done = true;
    completions.join();
    EXPECT_EQ(wrong, 0u);
    Step(render, {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP});
    Step(capture, {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP});
}

} // namespace
} // namespace wdmtest

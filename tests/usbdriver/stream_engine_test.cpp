// The stream engine's set-up: geometry per rate, buffer count and size, the carving of the audio
// buffer, the engine's rings, allocation failures, routing markers, buffer clears, descriptor release,
// and the faults: settings never read back from the status block, ring resets only by their owner.
#include "tests/usbdriver/engine_fixture.h"

#include "platform/sim/pool.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace veska::test {
namespace {

// Opens the engine through the fixture, or calls SetUpEngineBuffers directly where a refusal or
// failed allocation is wanted, and then inspects the resulting fields, ring counts and pool byte
// totals. The set-up, geometry, clear and marker routines all act on the one engine that the
// fixture holds, so a test that sets up repeatedly must tear down in between. markStreaming puts
// the engine in its running state, which changes what a clear accepts and how loop-back rings are
// reset. Completed IN packets then show the effect from the capture side. Two table-driven suites
// cover geometry and routing markers.
struct GeometryCase {
    ULONG rate, bufferCount, bufferSize;
    UCHAR captureAlt, playbackAlt;
    ULONG captureBytes, playbackBytes, packets, samplesPerOutUrb, outPacketBytes, outUrbBytes, maxInSamples,
        inPacketBytes, preRoll, captureBits;
};

void PrintTo(const GeometryCase& c, std::ostream* os) {
    *os << c.rate << "Hz_count" << c.bufferCount << "_size" << c.bufferSize;
}

class GeometryTest : public EngineTest, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(GeometryTest, FollowsTheRateTable) {
    const GeometryCase& c = GetParam();
    // The order differs from the case's own: a row starts with rate, count, size, while open takes
    // rate, size, count. Row {44100, 4, 256} becomes open({44100, 256, 4}).
    open({c.rate, c.bufferSize, c.bufferCount});
    const StreamEngine* e = engine();
    EXPECT_EQ(e->captureAlt, c.captureAlt);
    EXPECT_EQ(e->playbackAlt, c.playbackAlt);
    EXPECT_EQ(e->captureBytesPerSample, c.captureBytes);
    EXPECT_EQ(e->playbackBytesPerSample, c.playbackBytes);
    // The buffer count decides this: the rows with a count of 2 expect three packets per transfer,
    // those with 3, 4 or 10 expect two.
    EXPECT_EQ(e->packetsPerOutUrb, c.packets);
    EXPECT_EQ(e->samplesPerOutUrb, c.samplesPerOutUrb);
    // At 44.1 kHz with two packets, 88 frames make 44 per packet; 44 frames x 2 channels x 3 bytes
    // = 264 bytes, and two packets make the transfer's 528.
    EXPECT_EQ(e->outPacketBytes, c.outPacketBytes);
    EXPECT_EQ(e->outUrbBytes, c.outUrbBytes);
    EXPECT_EQ(e->maxInSamples, c.maxInSamples);
    // Sized for maxInSamples, which is above the nominal frames of a millisecond. At 96 kHz
    // capture uses 2-byte samples while playback keeps 3, so 98 frames x 2 channels x 2 bytes =
    // 392.
    EXPECT_EQ(e->inPacketBytes, c.inPacketBytes);
    EXPECT_EQ(e->inPacketsPerUrb, 1u);
    // Size 32 expects one period more than size 256 at the same rate, and 96 kHz one more than the
    // lower rates: 1 and 2 become 2 and 3.
    EXPECT_EQ(e->preRollPeriods, c.preRoll);
    EXPECT_EQ(e->preRollCount, 0u);
    EXPECT_EQ(status()->captureBits, c.captureBits);
    EXPECT_EQ(status()->playbackBits, 24u);
}

// rate, count, size | alternates | bytes | packets, frames, packet bytes, transfer bytes | IN | pre-roll
INSTANTIATE_TEST_SUITE_P(
    EveryRateCountAndSize32, GeometryTest,
    ::testing::Values(GeometryCase{44100, 4, 256, 2, 2, 3, 3, 2, 88, 264, 528, 48, 288, 1, 24},
                      GeometryCase{44100, 2, 256, 2, 2, 3, 3, 3, 132, 264, 792, 48, 288, 1, 24},
                      GeometryCase{44100, 3, 32, 2, 2, 3, 3, 2, 88, 264, 528, 48, 288, 2, 24},
                      GeometryCase{44100, 10, 1024, 2, 2, 3, 3, 2, 88, 264, 528, 48, 288, 1, 24},
                      GeometryCase{48000, 4, 256, 2, 2, 3, 3, 2, 96, 288, 576, 50, 300, 1, 24},
                      GeometryCase{48000, 2, 256, 2, 2, 3, 3, 3, 144, 288, 864, 50, 300, 1, 24},
                      GeometryCase{48000, 4, 32, 2, 2, 3, 3, 2, 96, 288, 576, 50, 300, 2, 24},
                      GeometryCase{96000, 4, 256, 1, 2, 2, 3, 2, 192, 576, 1152, 98, 392, 2, 16},
                      GeometryCase{96000, 2, 256, 1, 2, 2, 3, 3, 288, 576, 1728, 98, 392, 2, 16},
                      GeometryCase{96000, 2, 32, 1, 2, 2, 3, 3, 288, 576, 1728, 98, 392, 3, 16}));

TEST_F(EngineTest, SetUpShowsTheSettingsAndCarvesTheAudioBuffer) {
    // Stale peaks are planted first, so the zeros read after open prove that the set-up cleared
    // them.
    for (ULONG i = 0; i < 4; ++i)
        status()->peak[i] = 99;
    open({48000, 128, 6});
    const StreamEngine* e = engine();
    EXPECT_EQ(status()->sampleRate, 48000u);
    EXPECT_EQ(status()->bufferSize, 128u);
    EXPECT_EQ(status()->bufferCount, 6u);
    EXPECT_EQ(status()->asioHalf, 0u);
    EXPECT_EQ(status()->clientWatchdog, 0u);
    for (ULONG i = 0; i < 4; ++i)
        EXPECT_EQ(status()->peak[i], 0u);
    EXPECT_EQ(e->config.sampleRate, 48000u);
    EXPECT_EQ(e->config.bufferSize, 128u);
    EXPECT_EQ(e->config.bufferCount, 6u);
    EXPECT_EQ(e->config.versionBytes[0], 0);
    EXPECT_EQ(e->config.versionBytes[1], 1);
    EXPECT_EQ(e->config.versionBytes[2], 0);
    // A negative kernel due time is relative and counts 100 ns units, so this is half a second
    // from the moment the timer is set.
    EXPECT_EQ(e->inputLostDueTime.QuadPart, -5'000'000);

    // Index 0 is the OUT direction, index 1 the IN direction. Each has 80 KB, room for ten buffers
    // of 8192 bytes, so IN buffer 3 starts at 81920 + 24576 = 106496.
    for (ULONG i = 0; i < ENGINE_MAX_TRANSFERS; ++i) {
        EXPECT_EQ(e->transferBuffers[0][i], audioBuffer() + i * 8192);
        EXPECT_EQ(e->transferBuffers[1][i], audioBuffer() + 80 * 1024 + i * 8192);
    }
    // The two channels of a mix are interleaved: the right one starts one 4-byte sample later and
    // both step by two samples, so frame f is at address[2 * f]. The playback halves lie at 160
    // and 168 KB, the capture halves at 176 and 184 KB.
    for (ULONG half = 0; half < 2; ++half) {
        for (ULONG ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(reinterpret_cast<PUCHAR>(e->mixBuffers[half][0][ch].address),
                      audioBuffer() + 160 * 1024 + half * 8192 + 4 * ch);
            EXPECT_EQ(reinterpret_cast<PUCHAR>(e->mixBuffers[half][1][ch].address),
                      audioBuffer() + 176 * 1024 + half * 8192 + 4 * ch);
            EXPECT_EQ(e->mixBuffers[half][0][ch].stride, 2u);
        }
    }

    EXPECT_EQ(e->asioOutRing.size, 32768);
    EXPECT_EQ(e->asioOutRing.channels, 2);
    EXPECT_EQ(e->inputRing.size, 16384);
    EXPECT_EQ(e->inputRing.elementSize, 1);
    EXPECT_EQ(e->midiOutRing.size, 2048);
    EXPECT_EQ(e->codecRing.size, 1024);
    EXPECT_EQ(e->midiInRing.size, 512);
    // Only MME and ASIO own loop-back rings, so null slots are normal in this table. The four
    // rings share one pool in the order MME left, MME right, ASIO left, ASIO right; ASIO right
    // takes quarter 2 + 1 = 3.
    for (ULONG kind = 0; kind < STREAM_KIND_COUNT; ++kind) {
        for (ULONG ch = 0; ch < 2; ++ch) {
            const WdmAudioRingBuffer* ring = e->loopbackRings[kind][ch];
            if (kind == MME || kind == ASIO) {
                ASSERT_NE(ring, nullptr);
                EXPECT_EQ(ring->size, 4096);
                const ULONG quarter = (kind == MME ? 0 : 2) + ch;
                EXPECT_EQ(ring->buffer, e->loopbackPool + quarter * 16384);
            } else {
                EXPECT_EQ(ring, nullptr);
            }
        }
    }
    ASSERT_NE(e->silence, nullptr);
    // The last sample is the one that a clear of too few bytes would miss.
    EXPECT_EQ(e->silence[SILENCE_SAMPLES - 1], 0);
}

TEST_F(EngineTest, SetUpRefusesSettingsOutOfRange) {
    // Each entry breaks one limit and keeps the other two values valid, so a refusal can be put
    // down to that value alone. The geometry rows show 32 and 1024 frames and counts of 2 and 10
    // being accepted.
    const EngineSettings refused[] = {
        {22050, 256, 4}, {44100, 31, 4}, {44100, 2048, 4}, {44100, 256, 1}, {44100, 256, 11}};
    const std::uint64_t baseline = sim::pool::outstandingBytes();
    for (const EngineSettings& s : refused) {
        DeviceConfig cfg{};
        cfg.sampleRate = s.rate;
        cfg.bufferSize = s.bufferSize;
        cfg.bufferCount = s.bufferCount;
        EXPECT_EQ(SetUpEngineBuffers(engine(), audioBuffer(), status(), &cfg), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(sim::pool::outstandingBytes(), baseline);
        // Refused settings must not reach the engine's own config either.
        EXPECT_EQ(engine()->config.bufferCount, 0u);
    }
    // Buffers set up once are not set up again over themselves.
    open();
    // A copy of settings already accepted: the refusal can then only come from the buffers that
    // exist.
    DeviceConfig cfg = engine()->config;
    EXPECT_EQ(SetUpEngineBuffers(engine(), audioBuffer(), status(), &cfg), STATUS_INVALID_PARAMETER);
}

// Allocations in order: ASIO, MIDI OUT, CODEC, MIDI IN and input ring storage, silence, the loop-back
// pool (each fails the open, leaving nothing), then the four loop-back ring records (each leaves only
// its slot empty).
TEST_F(EngineTest, AllocationFailuresEndTheSetUpCleanOrLeaveOneLoopbackSlotEmpty) {
    DeviceConfig cfg{};
    cfg.sampleRate = 44100;
    cfg.bufferSize = 256;
    cfg.bufferCount = 4;
    const std::uint64_t baseline = sim::pool::outstandingBytes();
    for (ULONG nth = 1; nth <= 11; ++nth) {
        SCOPED_TRACE(nth);
        // Rounds share one engine, so a failed set-up must also leave it ready for the next
        // attempt; otherwise the following round would be refused as already set up instead of
        // reaching its own failing allocation.
        sim::pool::failNthAllocation(nth);
        const NTSTATUS s = SetUpEngineBuffers(engine(), audioBuffer(), status(), &cfg);
        sim::pool::clearFaults();
        if (nth <= 7) {
            EXPECT_EQ(s, STATUS_NO_MEMORY);
            EXPECT_EQ(sim::pool::outstandingBytes(), baseline);
        } else {
            EXPECT_EQ(s, STATUS_SUCCESS);
            // Allocations 8 to 11 map to slots 0 to 3. The tenth gives slot 2, which is ASIO left;
            // its neighbour, ASIO right, must still exist.
            const ULONG slot = nth - 8;
            const ULONG kind = slot < 2 ? MME : ASIO;
            EXPECT_EQ(engine()->loopbackRings[kind][slot % 2], nullptr);
            EXPECT_NE(engine()->loopbackRings[kind][(slot + 1) % 2], nullptr);
            // Without this the next round's set-up would be refused.
            TearDownEngineBuffers(engine());
            EXPECT_EQ(sim::pool::outstandingBytes(), baseline);
        }
    }
}

// The status block is mapped writable into user processes: what a client writes there must not steer
// the engine's geometry, periods or transfer count.
TEST_F(EngineTest, SettingsWrittenIntoTheStatusBlockAreNotReadBack) {
    open({48000, 64, 3});
    status()->sampleRate = 8'000'000;
    status()->bufferSize = 100'000;
    status()->bufferCount = 200;
    // Recomputing after the block was overwritten is what would pick up the false values. At 48
    // kHz with a count of 3 the result stays 2 packets x 48 frames = 96.
    ComputeStreamGeometry(engine());
    EXPECT_EQ(engine()->samplesPerOutUrb, 96u);
    EXPECT_EQ(engine()->packetsPerOutUrb, 2u);
    EXPECT_EQ(engine()->maxInSamples, 50u);

    // The OUT transfer count of the clear is the engine's, not the status block's.
    markStreaming();
    // With a count of 3 the OUT buffers in use are 0 to 2, so number 3 is the first that the clear
    // must leave alone. The IN buffer is marked to show that the clear keeps to the OUT direction.
    std::memset(engine()->transferBuffers[0][3], 0x5A, TRANSFER_BUFFER_BYTES);
    std::memset(engine()->transferBuffers[1][0], 0x5A, TRANSFER_BUFFER_BYTES);
    EXPECT_EQ(ClearEngineBuffers(engine()), STATUS_SUCCESS);
    EXPECT_EQ(engine()->transferBuffers[0][3][0], 0x5A);
    EXPECT_EQ(engine()->transferBuffers[1][0][0], 0x5A);

    // The period is the engine's: 64 frames of 48 kHz capture give one period per 64 frames.
    std::vector<LONG> samples(2 * 48, 0);
    const std::vector<UCHAR> wire = WireFrames(samples, 3);
    // The first packet leaves 48 frames, short of a period; the second brings 96, enough for one
    // period of 64 with 32 left over.
    EXPECT_EQ(completeIn(wire), 0u);
    EXPECT_EQ(completeIn(wire), 1u);

    // The ASIO output write takes one period of the engine's size.
    engine()->channelMask[ASIO][0] = 3;
    std::vector<LONG> host(64, 1 << 20);
    for (ULONG ch = 0; ch < 2; ++ch)
        engine()->clientBuffers[ASIO][0][ch][0] = {host.data(), 1, 64};
    EXPECT_EQ(AsioWriteOutput(engine(), 0, 1), STATUS_SUCCESS);
    // 64 frames x 2 channels = 128 samples; the size in the status block would have asked for
    // 100,000 frames.
    EXPECT_EQ(GetRingFillCount(&engine()->asioOutRing), 128);
}

struct MarkerCase {
    const char* name;
    LONG route0, kind0, channel0;     // INPUT entry 0: route and target
    LONG route1, kind1, channel1;     // INPUT entry 1
    ULONG markedEntry0, markedEntry1; // entries expected to carry marker 0 and 1 (8: none)
};

void PrintTo(const MarkerCase& c, std::ostream* os) {
    *os << c.name;
}

class RoutingMarkerTest : public EngineTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(RoutingMarkerTest, DerivesMarkersFromTheInputEntries) {
    const MarkerCase& c = GetParam();
    open();
    DeviceConfig& cfg = engine()->config;
    // A marker value that the reset never produces, so an entry it skipped would show up as 5.
    for (RoutingEntry& e : cfg.routing)
        e.inputMarker = 5;
    // The initialisers are positional: route is first, target kind third and target channel fifth.
    cfg.routing[RoutingIndex(INPUT, 0)] = {c.route0, 0, c.kind0, 0, c.channel0, 0, 0};
    cfg.routing[RoutingIndex(INPUT, 1)] = {c.route1, 0, c.kind1, 0, c.channel1, 0, 0};
    ResetRoutingMarkers(engine(), &cfg);
    // All entries are checked, the INPUT ones included, so a marker set in the wrong place fails
    // as well. No case aims both inputs at one entry, so the order of the two tests below does not
    // matter.
    for (ULONG i = 0; i < ROUTING_ENTRY_COUNT; ++i) {
        LONG expected = -1;
        if (i == c.markedEntry1)
            expected = 1;
        else if (i == c.markedEntry0)
            expected = 0;
        EXPECT_EQ(cfg.routing[i].inputMarker, expected) << "entry " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoutingMarkerTest,
    ::testing::Values(MarkerCase{"none", 0, 2, 1, 0, 0, 0, 8, 8},
                      MarkerCase{"input0ToAsioRight", 1, ASIO, 1, 0, 0, 0, RoutingIndex(ASIO, 1), 8},
                      MarkerCase{"input1ToMmeLeft", 0, 0, 0, 1, MME, 0, 8, RoutingIndex(MME, 0)},
                      MarkerCase{"both", 1, MME, 1, 1, ASIO, 0, RoutingIndex(MME, 1), RoutingIndex(ASIO, 0)},
                      MarkerCase{"targetsOutsideTheTableAreSkipped", 1, 7, 0, 1, 0, 5, 8, 8},
                      MarkerCase{"negativeTargetsAreSkipped", 1, -1, 0, 1, 0, -3, 8, 8}),
    [](const ::testing::TestParamInfo<MarkerCase>& info) { return info.param.name; });

TEST_F(EngineTest, ClearEngineBuffersNeedsTheOutStreamAndEmptiesWhatPlaybackFeeds) {
    open({44100, 256, 4});
    // No stream has been marked yet, so the clear must refuse.
    EXPECT_EQ(ClearEngineBuffers(engine()), STATUS_INVALID_PARAMETER);

    markStreaming();
    // One buffer more than the count of 4 is dirtied: 0 to 3 must come back zeroed, and number 4
    // must keep its pattern.
    for (ULONG i = 0; i < 5; ++i)
        std::memset(engine()->transferBuffers[0][i], 0x77, TRANSFER_BUFFER_BYTES);
    std::memset(audioBuffer() + PLAYBACK_MIX_OFFSET, 0x77, 2 * MIX_BUFFER_BYTES);
    engine()->outPacketCounter = 7;
    std::vector<LONG> samples(100, 0x100);
    ASSERT_EQ(WriteRingBuffer(engine()->loopbackRings[MME][0], samples.data(), 100), 100);

    EXPECT_EQ(ClearEngineBuffers(engine()), STATUS_SUCCESS);
    for (ULONG i = 0; i < 4; ++i)
        EXPECT_EQ(engine()->transferBuffers[0][i][TRANSFER_BUFFER_BYTES - 1], 0) << i;
    EXPECT_EQ(engine()->transferBuffers[0][4][0], 0x77);
    EXPECT_EQ(audioBuffer()[PLAYBACK_MIX_OFFSET + 2 * MIX_BUFFER_BYTES - 1], 0);
    EXPECT_EQ(engine()->outPacketCounter, 0u);

    // The loop-back ring is emptied by its reader: a capture period through it is silent.
    engine()->channelMask[MME][1] = 1;
    // The capture channel now takes the loop-back ring in place of the device's input. The packet
    // below carries non-zero samples, so silence in the client buffer rules out both the old ring
    // content and the input.
    routing(MME, 0).takeLoopback = 1;
    // Filled with -1 so that a zero proves silence was written, not that the buffer was left
    // untouched.
    std::vector<LONG> capture(512, -1);
    engine()->clientBuffers[MME][1][0][0] = {capture.data(), 2, 256};
    EXPECT_EQ(completeIn(WireFrames(std::vector<LONG>(2 * 256, 0x10000000), 3)), 1u);
    EXPECT_EQ(capture[0], 0);
    // Frame 99 is where the last of the 100 samples queued before the clear would have landed; the
    // buffer's stride of 2 puts it at index 198.
    EXPECT_EQ(capture[2 * 99], 0);
    EXPECT_EQ(GetRingFillCount(engine()->loopbackRings[MME][0]), 0);
}

TEST_F(EngineTest, FreeEngineDescriptorsReleasesEveryCopy) {
    open();
    auto* cfg = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(USB_CONFIGURATION_DESCRIPTOR), ENGINE_POOL_TAG));
    std::memset(cfg, 0, sizeof(*cfg));
    cfg->bNumInterfaces = 3;
    engine()->configDescriptor = cfg;
    engine()->deviceDescriptor = static_cast<PUSB_DEVICE_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(USB_DEVICE_DESCRIPTOR), ENGINE_POOL_TAG));
    engine()->interfaceList = static_cast<PUSBD_INTERFACE_INFORMATION*>(
        ExAllocatePoolWithTag(NonPagedPool, 3 * sizeof(PUSBD_INTERFACE_INFORMATION), ENGINE_POOL_TAG));
    // The middle entry is left null, so the release has to step over a gap and still free the
    // entry after it.
    for (ULONG i = 0; i < 3; ++i)
        engine()->interfaceList[i] = i == 1 ? nullptr
                                            : static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(
                                                  NonPagedPool, GET_USBD_INTERFACE_SIZE(2), ENGINE_POOL_TAG));
    // This points into the first interface's block and owns nothing. It has to be reset with the
    // release, or it would dangle once that block is freed.
    engine()->pipes[0] = &engine()->interfaceList[0]->Pipes[0];
    engine()->pipeCount = 1;

    FreeEngineDescriptors(engine());
    EXPECT_EQ(engine()->interfaceList, nullptr);
    EXPECT_EQ(engine()->configDescriptor, nullptr);
    EXPECT_EQ(engine()->deviceDescriptor, nullptr);
    EXPECT_EQ(engine()->pipes[0], nullptr);
    EXPECT_EQ(engine()->pipeCount, 0u);
    FreeEngineDescriptors(engine()); // nothing left: does nothing
}

// A geometry change resets the input ring under inputLock: while a completion holds the lock the ring
// is left alone.
TEST_F(EngineTest, GeometryResetsTheInputRingOnlyUnderItsLock) {
    open({44100, 256, 4});
    std::vector<LONG> samples(2 * 40, 0x01000000);
    completeIn(WireFrames(samples, 3));
    // The input ring counts bytes: 40 frames x 2 channels x 4 bytes = 320. Forty frames are less
    // than the 256-frame period, so they stay queued.
    ASSERT_EQ(GetRingFillCount(&engine()->inputRing), 40 * 8);

    std::atomic<bool> held{false}, release{false}, done{false};
    std::thread completion([&] {
        underLock(&engine()->inputLock, [&] {
            held = true;
            while (!release)
                std::this_thread::yield();
        });
    });
    while (!held)
        std::this_thread::yield();
    std::thread passive([&] {
        ComputeStreamGeometry(engine());
        done = true;
    });
    // Gives the passive thread time to reach the lock. The fill count below then shows that
    // nothing was reset ahead of taking it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
    EXPECT_EQ(GetRingFillCount(&engine()->inputRing), 40 * 8);
    // Must come before the joins: the holder spins until it is released, and the passive thread
    // waits for the holder.
    release = true;
    completion.join();
    passive.join();
    EXPECT_EQ(GetRingFillCount(&engine()->inputRing), 0);
}

// The loop-back ring's read index belongs to the capture path: while streams run, a reset from the
// passive side only asks for a flush, which the reader performs; with no stream it resets at once.
TEST_F(EngineTest, GeometryLeavesLoopbackIndicesToTheirReader) {
    open();
    markStreaming();
    WdmAudioRingBuffer* ring = engine()->loopbackRings[ASIO][1];
    std::vector<LONG> samples(300, 0x100);
    ASSERT_EQ(WriteRingBuffer(ring, samples.data(), 300), 300);
    std::vector<LONG> out(100);
    ASSERT_EQ(ReadRingBuffer(ring, out.data(), 100), 100);
    ComputeStreamGeometry(engine());
    // Both indices stay where the 300 written and 100 read samples put them, leaving 200 queued
    // until the reader acts on the request.
    EXPECT_EQ(ring->readIndex, 100);
    EXPECT_EQ(ring->writeIndex, 300);
    EXPECT_EQ(engine()->loopbackRings[ASIO][1]->flushRequest, 1u);

    // With both streams gone no reader is running, so the passive side may move the indices
    // itself.
    engine()->inStream = nullptr;
    engine()->outStream = nullptr;
    ComputeStreamGeometry(engine());
    EXPECT_EQ(GetRingFillCount(ring), 0);
    // The earlier request is withdrawn too; left standing, it would have the reader flush a ring
    // that was already reset.
    EXPECT_EQ(engine()->loopbackRings[ASIO][1]->flushRequest, 0u);
}

TEST_F(EngineTest, InputLostDpcPrintsAndSignalsTheHeldEvent) {
    KEVENT event;
    // A notification event stays signalled until it is reset, so its state can still be read after
    // the DPC has returned.
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    core()->inputLostEvent = &event;
    KIRQL irql;
    // The routine is called directly, so the test raises to the level at which the kernel runs
    // DPCs.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    InputLostDpc(&engine()->inputLostDpc, engine(), nullptr, nullptr);
    KeLowerIrql(irql);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    // The event lives on this test's stack, so the core must not keep its address after the test
    // body returns.
    core()->inputLostEvent = nullptr;
}

} // namespace
} // namespace veska::test

// Streaming through pins: buffers cut into mappings at page boundaries, data both ways, completion in
// order, starvation and MappingAvailable, cancel and revoke, stop, a process exiting with pins open, a
// device going away under open pins, and the serialisation of the stream's calls.
#include "tests/platform_ks/ks_fixture.h"

#include "platform/sim/clock.h"
#include "platform/sim/pnp.h"
#include "platform/sim/portcls.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace kstest {
namespace {

using Buffers = std::vector<std::pair<std::uint8_t*, ULONG>>;

// Each test starts with one open filter and creates its pins through it, with the adapter's stream
// acting as the device on the other side.
class KsStreamTest : public KsTest {
protected:
    void SetUp() override {
        KsTest::SetUp();
        filter = openFilter();
        ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    }

    HANDLE pinOn(ULONG pinId) {
        HANDLE pin = nullptr;
        // This is an expectation and not an assertion because gtest's fatal assertions can be used
        // only in functions returning void.
        EXPECT_EQ(createPin(filter, Connect(pinId), &pin), ERROR_SUCCESS);
        return pin;
    }

    // Fills n bytes of process memory at offset into a new allocation with a pattern seeded by seed.
    std::uint8_t* data(ULONG offset, ULONG n, std::uint8_t seed) {
        std::uint8_t* block = memory(offset + n + PAGE_SIZE);
        // The step 7 is odd, so the bytes pass through all 256 values before they repeat, and data
        // shifted by a few bytes does not compare equal.
        for (ULONG i = 0; i < n; ++i)
            block[offset + i] = static_cast<std::uint8_t>(seed + i * 7);
        return block + offset;
    }

    HANDLE filter = INVALID_HANDLE_VALUE;
};

TEST_F(KsStreamTest, AProgramStreamsBothWaysThroughPinsAndClosesWithNothingLeft) {
    HANDLE render = pinOn(kRenderPin);
    HANDLE capture = pinOn(kCapturePin);
    // PAUSE already accepts buffers, so both requests can be queued before either stream runs.
    ASSERT_EQ(setState(render, KSSTATE_PAUSE), ERROR_SUCCESS);
    ASSERT_EQ(setState(capture, KSSTATE_PAUSE), ERROR_SUCCESS);

    std::uint8_t* played = data(100, 6000, 1);
    std::uint8_t* playedToo = data(0, 512, 99);
    // One request carries two headers, so it completes only when both buffers are done. The first
    // starts 100 bytes into a page and therefore spans two mappings.
    Pending out = submit(render, true, {{played, 6000}, {playedToo, 512}});
    EXPECT_FALSE(out.sent);
    EXPECT_EQ(out.sentError, ERROR_IO_PENDING);
    std::uint8_t* captured = memory(3 * PAGE_SIZE);
    // The buffer covers bytes 1000 to 5999 of the block, which leaves room on both sides to see
    // whether the capture wrote outside it.
    Pending in = submit(capture, false, {{captured + 1000, 5000}});

    ASSERT_EQ(setState(render, KSSTATE_RUN), ERROR_SUCCESS);
    ASSERT_EQ(setState(capture, KSSTATE_RUN), ERROR_SUCCESS);
    ASSERT_TRUE(Notify(kRenderPin));
    ASSERT_TRUE(Notify(kCapturePin));
    ASSERT_TRUE(wait(out));
    ASSERT_TRUE(wait(in));
    EXPECT_EQ(status(out), STATUS_SUCCESS);
    EXPECT_EQ(status(in), STATUS_SUCCESS);
    // The byte count of a stream request measures the headers, not the sound data: two headers
    // here, whatever the 6512 data bytes.
    EXPECT_EQ(out.overlapped->InternalHigh, 2 * sizeof(KSSTREAM_HEADER));

    const Record& r = record();
    // 6000 bytes of the first buffer and 512 of the second, recorded back to back in the order
    // they were submitted.
    ASSERT_EQ(r.renderedBytes, 6512u);
    EXPECT_EQ(std::memcmp(r.rendered, played, 6000), 0);
    EXPECT_EQ(std::memcmp(r.rendered + 6000, playedToo, 512), 0);
    EXPECT_EQ(in.headers[0].DataUsed, 5000u);
    bool pattern = true;
    // The capturing stream writes a running count modulo 256 that carries on from one mapping to
    // the next, so the pattern has no break at the page boundary inside the buffer.
    for (ULONG i = 0; i < 5000; ++i)
        pattern = pattern && captured[1000 + i] == static_cast<std::uint8_t>(i & 0xFF);
    EXPECT_TRUE(pattern);
    // The bytes just before and just after the buffer must still be zero, as they were in the
    // fresh block.
    EXPECT_EQ(captured[999], 0);
    EXPECT_EQ(captured[6000], 0);

    // Position: what the stream moved, and what the program supplied.
    KSAUDIO_POSITION position{};
    EXPECT_EQ(get(render, Property(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION), &position), ERROR_SUCCESS);
    EXPECT_EQ(position.PlayOffset, 6512u);
    EXPECT_EQ(position.WriteOffset, 6512u);
    KSTIME time{};
    EXPECT_EQ(get(render, Property(KSPROPSETID_Stream, KSPROPERTY_STREAM_PRESENTATIONTIME), &time),
              ERROR_SUCCESS);
    // The stream's NormalizePhysicalPosition multiplies a position by 10, so 6512 bytes become
    // 65120.
    EXPECT_EQ(time.Time, 65120);

    CloseHandle(render);
    CloseHandle(capture);
    CloseHandle(filter);
    sim::clock::drainDpcs(); // the streams' service groups go once their last run is done
    const sim::portcls::Live live = sim::portcls::live();
    EXPECT_EQ(live.pins + live.filters + live.streamRequests + live.unmatchedReleases, 0);
    EXPECT_EQ(LiveStreams(), 0);
    EXPECT_EQ(live.serviceGroups, 0); // the streams' groups went with them
}

TEST_F(KsStreamTest, BuffersAreCutIntoMappingsAtThePageBoundariesOfTheirAddress) {
    struct Case {
        ULONG offset; // into a page
        ULONG length;
        std::vector<ULONG> mappings;
    };
    // A mapping ends at a page boundary or at the end of the buffer. With offset 13 and length
    // 10000 the first page has 4096 - 13 = 4083 bytes left, the next gives 4096, and 10000 - 8179
    // = 1821 remain.
    const Case cases[] = {
        {0, 4096, {4096}}, {100, 4096, {3996, 100}},   {4095, 2, {1, 1}}, {13, 10000, {4083, 4096, 1821}},
        {2048, 1, {1}},    {0, 8193, {4096, 4096, 1}},
    };
    HANDLE render = pinOn(kRenderPin);
    ASSERT_EQ(setState(render, KSSTATE_RUN), ERROR_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", length " << c.length);
        // Clears the mapping count and the rendered bytes of the previous case. The pin keeps
        // running, since Reset touches the adapter's record and settings but not its streams.
        Reset();
        std::uint8_t* buffer = data(c.offset, c.length, 3);
        Pending p = submit(render, true, {{buffer, c.length}});
        ASSERT_TRUE(Notify(kRenderPin));
        ASSERT_TRUE(wait(p));
        const Record& r = record();
        // The loop below indexes c.mappings by the recorded count, so a mismatch has to end the
        // test here.
        ASSERT_EQ(r.mappingCount, c.mappings.size());
        ULONG at = 0;
        for (ULONG m = 0; m < r.mappingCount; ++m) {
            EXPECT_EQ(r.mappings[m].bytes, c.mappings[m]);
            // The mapping's address lies where the program's byte lies in its page; the physical
            // address stands for the program's byte.
            const auto user = reinterpret_cast<ULONG_PTR>(buffer) + at;
            EXPECT_EQ(r.mappings[m].address % PAGE_SIZE, user % PAGE_SIZE);
            EXPECT_EQ(static_cast<ULONG_PTR>(r.mappings[m].physical), user);
            // Moves to the program's byte at which the next mapping must start.
            at += r.mappings[m].bytes;
        }
        EXPECT_EQ(std::memcmp(r.rendered, buffer, c.length), 0);
    }
}

TEST_F(KsStreamTest, BuffersCompleteInOrderOnceEveryMappingOfThemIsBack) {
    HANDLE capture = pinOn(kCapturePin);
    ASSERT_EQ(setState(capture, KSSTATE_RUN), ERROR_SUCCESS);
    // In this mode the stream keeps each mapping it gets, so the test decides when a buffer is
    // finished.
    SetMode(Mode::Hold);
    std::uint8_t* block = memory(4 * PAGE_SIZE);
    // 2048 bytes to the end of the page and 2048 on the next one; with the single mapping of the
    // second request that makes the three awaited below.
    Pending first = submit(capture, false, {{block + 2048, PAGE_SIZE}}); // two mappings
    Pending second = submit(capture, false, {{block + 2 * PAGE_SIZE, 100}});
    ASSERT_TRUE(Notify(kCapturePin));
    // The service may run after Notify has returned, so the test polls for about a second at most.
    for (int i = 0; i < 1000 && Held(kCapturePin) < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(Held(kCapturePin), 3u);

    // Mappings go back oldest first, so this returns only the first half of the first buffer,
    // which must stay pending.
    EXPECT_EQ(ReleaseHeld(kCapturePin, 1), 1u);
    EXPECT_FALSE(wait(first, 50));
    EXPECT_EQ(ReleaseHeld(kCapturePin, 1), 1u);
    ASSERT_TRUE(wait(first));
    // The first request's completion must not take the second with it, since the third mapping is
    // still held.
    EXPECT_FALSE(wait(second, 50));
    EXPECT_EQ(first.headers[0].DataUsed, PAGE_SIZE);
    EXPECT_EQ(ReleaseHeld(kCapturePin, 1), 1u);
    ASSERT_TRUE(wait(second));
    EXPECT_EQ(second.headers[0].DataUsed, 100u);
    EXPECT_EQ(sim::portcls::live().unmatchedReleases, 0);
}

TEST_F(KsStreamTest, AStarvingStreamGetsMappingAvailableFromThePinsDpcWhenABufferArrives) {
    HANDLE render = pinOn(kRenderPin);
    ASSERT_EQ(setState(render, KSSTATE_RUN), ERROR_SUCCESS);
    SetMode(Mode::Consume, 1);       // one mapping per call: a call that gets one does not starve
    ASSERT_TRUE(Notify(kRenderPin)); // nothing queued: GetMapping fails, the stream starves
    // The buffer may be submitted only after the service has run; otherwise that service could
    // take it and MappingAvailable would have no reason to come.
    for (int i = 0; i < 1000 && record().services == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(record().mappingAvailables, 0);

    std::uint8_t* buffer = data(0, 300, 5);
    // 300 bytes from the start of a page are one mapping. With the limit of 1 the MappingAvailable
    // call takes it and does not ask again, so the stream is no longer starving afterwards.
    Pending p = submit(render, true, {{buffer, 300}});
    ASSERT_TRUE(wait(p)); // no Notify: MappingAvailable took it
    EXPECT_EQ(record().mappingAvailables, 1);
    EXPECT_EQ(record().services, 1);

    // Not starving: a new buffer waits for the next service.
    Pending next = submit(render, true, {{buffer, 300}});
    // The stream has not failed a GetMapping since its last success, so the arrival of a buffer
    // alone must not call it.
    EXPECT_FALSE(wait(next, 50));
    EXPECT_EQ(record().mappingAvailables, 1);
    ASSERT_TRUE(Notify(kRenderPin));
    ASSERT_TRUE(wait(next));
}

TEST_F(KsStreamTest, CancelIoRevokesTheMappingsHandedOutAndCancelsTheBuffers) {
    HANDLE render = pinOn(kRenderPin);
    ASSERT_EQ(setState(render, KSSTATE_RUN), ERROR_SUCCESS);
    SetMode(Mode::Hold);
    std::uint8_t* buffer = data(100, 5000, 8);
    // From offset 100 these 5000 bytes split into 3996 and 1004. The next request adds one mapping
    // of 100 bytes, so three are held.
    Pending a = submit(render, true, {{buffer, 5000}});
    Pending b = submit(render, true, {{buffer, 100}});
    ASSERT_TRUE(Notify(kRenderPin));
    for (int i = 0; i < 1000 && Held(kRenderPin) < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(Held(kRenderPin), 3u);

    // CancelIo returns once both ended (their events follow).
    ASSERT_TRUE(CancelIo(render));
    // The statuses are read before the events are waited for, which checks that CancelIo did not
    // return early.
    EXPECT_EQ(status(a), STATUS_CANCELLED);
    EXPECT_EQ(status(b), STATUS_CANCELLED);
    EXPECT_TRUE(wait(a));
    EXPECT_TRUE(wait(b));
    // The stream was told, and holds nothing (a revoke that came before the second cancel may have
    // let it take the second buffer's mappings again, which a second revoke took back).
    const Record& r = record();
    EXPECT_GE(r.revokes, 1);
    EXPECT_GE(r.revokedMappings, 3);
    EXPECT_EQ(Held(kRenderPin), 0u);
    EXPECT_EQ(r.overlaps, 0);

    // The pin streams on.
    SetMode(Mode::Consume);
    // No state is set again: cancelling leaves the pin in RUN, and a new buffer streams normally.
    Pending c = submit(render, true, {{buffer, 5000}});
    ASSERT_TRUE(Notify(kRenderPin));
    ASSERT_TRUE(wait(c));
    EXPECT_EQ(status(c), STATUS_SUCCESS);
    EXPECT_EQ(sim::portcls::live().unmatchedReleases, 0);
}

TEST_F(KsStreamTest, MalformedStreamRequestsAreRefusedBeforeAnythingIsQueued) {
    HANDLE render = pinOn(kRenderPin);
    HANDLE capture = pinOn(kCapturePin);
    // Both pins must be out of STOP, because there a request is refused with ERROR_BAD_COMMAND
    // before its header matters.
    ASSERT_EQ(setState(render, KSSTATE_PAUSE), ERROR_SUCCESS);
    ASSERT_EQ(setState(capture, KSSTATE_PAUSE), ERROR_SUCCESS);
    std::uint8_t* good = data(0, 256, 1);
    std::uint8_t* freed = memory(PAGE_SIZE);
    // The address stays one the process once owned but is no longer allocated, which differs from
    // the static array below, an address of the test's own image.
    sim::process::free(process(), freed);
    static std::uint8_t notTheProgramsMemory[256];
    struct Case {
        const char* what;
        ULONG size;
        ULONG frameExtent;
        ULONG dataUsed;
        void* data;
        DWORD error;
    };
    // A KSSTREAM_HEADER is 56 bytes: 40 is too short, and 60 is long enough but not a multiple of
    // 8. The other cases use the right size and spoil the data fields.
    const Case cases[] = {
        {"a header shorter than a header", 40, 256, 256, good, ERROR_INVALID_USER_BUFFER},
        {"a header size that is not a multiple of 8", 60, 256, 256, good, ERROR_INVALID_USER_BUFFER},
        {"more data used than the buffer has", 56, 100, 256, good, ERROR_INVALID_PARAMETER},
        {"no data address", 56, 256, 256, nullptr, ERROR_INVALID_PARAMETER},
        {"data outside the program's memory", 56, 256, 256, notTheProgramsMemory, ERROR_NOACCESS},
        {"data the program freed", 56, 256, 256, freed, ERROR_NOACCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Header and OVERLAPPED are in the program's memory, so a refusal can be blamed on the
        // spoiled field and not on where the request itself lies.
        std::uint8_t* block = memory(sizeof(OVERLAPPED) + 2 * sizeof(KSSTREAM_HEADER));
        auto* overlapped = reinterpret_cast<OVERLAPPED*>(block);
        auto* header = reinterpret_cast<KSSTREAM_HEADER*>(block + sizeof(OVERLAPPED));
        *header = {};
        header->Size = c.size;
        header->FrameExtent = c.frameExtent;
        header->DataUsed = c.dataUsed;
        header->Data = c.data;
        // For the bad sizes 40 and 60 the call passes 64 bytes, more than the header claims, so
        // the Size field is what gets refused and not a buffer that is too short for it.
        const ULONG bytes = c.size % 8 == 0 && c.size >= 56 ? c.size : 64;
        DWORD moved = 0;
        EXPECT_FALSE(
            DeviceIoControl(render, IOCTL_KS_WRITE_STREAM, nullptr, 0, header, bytes, &moved, overlapped));
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Reads go to capture pins, writes to render pins.
    Pending wrongWay = submit(capture, true, {{good, 256}});
    EXPECT_EQ(wrongWay.sentError, ERROR_INVALID_FUNCTION);
    wrongWay = submit(render, false, {{good, 256}});
    EXPECT_EQ(wrongWay.sentError, ERROR_INVALID_FUNCTION);
    EXPECT_EQ(sim::portcls::live().streamRequests, 0);
}

TEST_F(KsStreamTest, StopCancelsWhatIsQueuedAndTakesNoBuffers) {
    HANDLE render = pinOn(kRenderPin);
    std::uint8_t* buffer = data(0, 64, 1);
    // A new pin is in STOP, and no state has been set yet.
    Pending refused = submit(render, true, {{buffer, 64}});
    EXPECT_FALSE(refused.sent);
    EXPECT_EQ(refused.sentError, ERROR_BAD_COMMAND); // STOP takes no buffers

    ASSERT_EQ(setState(render, KSSTATE_PAUSE), ERROR_SUCCESS);
    Pending queued = submit(render, true, {{buffer, 64}});
    // Nothing calls Notify, so the buffer just stays queued in PAUSE.
    EXPECT_FALSE(wait(queued, 20));
    ASSERT_EQ(setState(render, KSSTATE_STOP), ERROR_SUCCESS);
    ASSERT_TRUE(wait(queued));
    EXPECT_EQ(status(queued), STATUS_CANCELLED);
    KSAUDIO_POSITION position{};
    EXPECT_EQ(get(render, Property(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION), &position), ERROR_SUCCESS);
    // The 64 bytes that were queued and then cancelled no longer count as supplied.
    EXPECT_EQ(position.WriteOffset, 0u);
}

TEST_F(KsStreamTest, AProcessThatExitsWithPinsOpenLeavesNothing) {
    HANDLE render = pinOn(kRenderPin);
    HANDLE capture = pinOn(kCapturePin);
    ASSERT_EQ(setState(render, KSSTATE_RUN), ERROR_SUCCESS);
    ASSERT_EQ(setState(capture, KSSTATE_RUN), ERROR_SUCCESS);
    // The streams keep the mappings they take, so the process may end while the device still holds
    // parts of its buffers.
    SetMode(Mode::Hold);
    submit(render, true, {{data(7, 5000, 2), 5000}});
    submit(capture, false, {{memory(PAGE_SIZE), 1000}});
    ASSERT_TRUE(Notify(kRenderPin));
    ASSERT_TRUE(Notify(kCapturePin));

    restartProcess();
    const sim::portcls::Live live = sim::portcls::live();
    EXPECT_EQ(live.pins + live.filters + live.streamRequests, 0);
    EXPECT_EQ(LiveStreams(), 0);
    const Record& r = record();
    EXPECT_EQ(r.overlaps, 0);
    // Each stream went down to STOP one step at a time.
    ASSERT_EQ(r.stateCount, 12u);
    EXPECT_EQ(r.states[11], static_cast<ULONG>(KSSTATE_STOP));

    // The next program finds the filter as before.
    HANDLE again = openFilter();
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    HANDLE pin = nullptr;
    EXPECT_EQ(createPin(again, Connect(kRenderPin), &pin), ERROR_SUCCESS);
}

// One thread keeps notifying while the test thread submits and cancels, so services,
// MappingAvailable and revokes compete. The stream counts each call that enters while another is
// still inside.
TEST_F(KsStreamTest, AServiceRacingBuffersAndCancelsNeverOverlapsTheStreamsCalls) {
    HANDLE render = pinOn(kRenderPin);
    ASSERT_EQ(setState(render, KSSTATE_RUN), ERROR_SUCCESS);
    SetMode(Mode::Consume, 1);
    std::atomic<bool> stop{false};
    std::thread device([&] {
        while (!stop)
            Notify(kRenderPin);
    });
    std::uint8_t* buffer = data(300, 3 * PAGE_SIZE, 4);
    std::vector<Pending> sent;
    for (int round = 0; round < 40; ++round) {
        // Offset 300 cuts three pages into 3796, 4096, 4096 and 300 bytes, and the small buffer
        // adds a fifth mapping. At one mapping per call a request needs five calls, which leaves
        // time for a cancel to fall in between.
        sent.push_back(submit(render, true, {{buffer, 3 * PAGE_SIZE}, {buffer, 10}}));
        if (round % 8 == 7)
            CancelIo(render);
    }
    // A request may have been played or cancelled, depending on the race, so only its completion
    // is checked. The device thread must still be running here to serve what is left.
    for (const Pending& p : sent)
        EXPECT_TRUE(wait(p));
    stop = true;
    // The thread uses stop by reference, so it has to end before the test returns.
    device.join();
    EXPECT_EQ(record().overlaps, 0);
    EXPECT_EQ(sim::portcls::live().unmatchedReleases, 0);
}

TEST_F(KsStreamTest, ADeviceThatGoesClosesTheStreamsAndItsFilesAnswerRemoved) {
    HANDLE render = pinOn(kRenderPin);
    ASSERT_EQ(setState(render, KSSTATE_RUN), ERROR_SUCCESS);
    SetMode(Mode::Hold);
    Pending queued = submit(render, true, {{data(0, 100, 1), 100}});
    ASSERT_TRUE(Notify(kRenderPin));

    unplug();
    // The request ends although the stream does not give its mapping back: removal of the device
    // cancels it.
    ASSERT_TRUE(wait(queued));
    EXPECT_EQ(status(queued), STATUS_CANCELLED);
    EXPECT_EQ(LiveStreams(), 0);
    // The handles are still open after the device has gone, and requests on them get a clear
    // error; this holds for the pin here and for the filter below.
    EXPECT_EQ(setState(render, KSSTATE_PAUSE), ERROR_DEVICE_REMOVED);
    ULONG count = 0;
    EXPECT_EQ(get(filter, Property(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES), &count), ERROR_DEVICE_REMOVED);
}

} // namespace
} // namespace kstest

// Several clients drive the engine at once (the panel's window thread, the ASIO host's threads), with
// the clock running: the engine ends in a state its requests can explain, with one pair of streams at
// most, and nothing the sanitizers or the verifier object to.
#include "tests/usbdriver_requests/request_test.h"

#include "platform/sim/process.h"
#include "tests/support/clock_pump.h"
#include "usbdriver/device_requests.h"
#include "usbdriver/engine_channels.h"
#include "usbdriver/shared_fields.h"
#include "usbdriver/stream_engine.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace veska::test {
namespace {

using ConcurrencyTest = RequestTest;

constexpr int kRounds = 12;

// Replies inside the threads are ignored because they depend on how the requests interleave; only
// the state after all threads have ended is judged. The mapping is asserted before any thread
// starts, since returning with unjoined threads would terminate the process.
TEST_F(ConcurrencyTest, RateSizeAndChannelRequestsFromThreeThreadsStaySerialised) {
    Client& host = client("host");
    Client& panel = client("panel");
    Client& other = client("other host");
    const auto view = MapStatusView(host, REQ_GROUP_STREAM, REQ_MAP_STATUS_BLOCK, 1);
    const auto memory = MapSampleMemory(host, view.token, 32768);
    ASSERT_EQ(memory.status, STATUS_SUCCESS);
    auto* block = static_cast<std::uint8_t*>(memory.address);

    ClockPump pump(std::chrono::microseconds(50));
    std::vector<std::thread> threads;
    threads.push_back(sim::process::startThread(host.process(), [&] {
        for (int i = 0; i < kRounds; ++i) {
            // The two halves lie 4096 bytes apart in the mapped memory: half 0 at offset 0, half 1
            // at 4096.
            for (std::uint32_t half = 0; half < 2; ++half)
                SetChannelBuffer(host, 1, 0, half, block + half * 4096, 1, view.token);
            StartStop(host, 1, 3, 3);
            DeviceRequest ready = Request(REQ_GROUP_STREAM, REQ_OUTPUT_READY);
            SetRequestU32(ready, REQ_AT_READY_HALF, i & 1);
            host.send(ready);
            // Each round ends by closing the channels it opened, which is what lets the final
            // check demand that none is active.
            StartStop(host, 0, 3, 3);
            SetChannelBuffer(host, 1, 0, 0, nullptr, 1, view.token);
        }
    }));
    threads.push_back(sim::process::startThread(panel.process(), [&] {
        for (int i = 0; i < kRounds; ++i) {
            DeviceRequest size = Request(REQ_GROUP_SETTINGS, REQ_SET_BUFFER_SIZE);
            SetRequestU32(size, REQ_AT_PERIOD_SIZE, i % 2 ? 128 : 256);
            // The host's channels may be open at this moment, so the size is forced.
            SetRequestU32(size, REQ_AT_FORCE, 1);
            panel.send(size);
            DeviceRequest active = Request(REQ_GROUP_SETTINGS, REQ_GET_ACTIVE_STREAM);
            panel.send(active);
        }
    }));
    threads.push_back(sim::process::startThread(other.process(), [&] {
        for (int i = 0; i < kRounds; ++i) {
            DeviceRequest rate = Request(REQ_GROUP_STREAM, REQ_SET_SAMPLE_RATE);
            SetRequestU32(rate, REQ_AT_RATE, i % 3 == 0 ? 48000 : i % 3 == 1 ? 96000 : 44100);
            other.send(rate);
            DeviceRequest run = Request(REQ_GROUP_STREAM, REQ_SET_STREAMING);
            // Rounds alternate stop and start. The last, i = 11, asks for a start, but a later
            // stop from the host may still end streaming.
            SetRequestU32(run, REQ_AT_START, i % 2);
            other.send(run);
        }
    }));
    for (std::thread& t : threads)
        t.join();
    // The clock is stopped only after the joins and before the checks, so the pump no longer moves
    // transfers while they are counted.
    pump.stop();

    EXPECT_EQ(AnyChannelActive(engine()), 0u);
    // Either outcome is allowed, but flag and streams must agree. If they run, exactly one set of
    // transfers may be queued; a higher count would betray a second pair of streams.
    const bool running = StreamsRunning(engine());
    EXPECT_EQ(LoadAcquire(engine()->streaming) != 0, running);
    if (running) {
        EXPECT_EQ(InTransfersQueued(), 10u);
        EXPECT_EQ(OutTransfersQueued(), engine()->bufferCount);
    }
    EXPECT_EQ(rig().status()->sampleRate, engine()->sampleRate);
    EXPECT_EQ(rig().status()->bufferSize, engine()->bufferSize);
    EXPECT_TRUE(takeViolations().empty());
}

} // namespace
} // namespace veska::test

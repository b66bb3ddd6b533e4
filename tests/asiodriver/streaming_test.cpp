// The ASIO driver streaming on usbdriver's simulated device with its analog loop-back: buffers and
// their registration, the host's arguments checked, one switch per period with a bit-exact round trip
// at every rate and size, a host too slow for its periods, stop inside a switch, start and stop
// repeated, the messages for changes made from the panel's side, time info, and surprise removal.
//
// The test clock moves one millisecond at a time, and only once the host process's threads (the
// buffer thread) are all waiting, so every run takes the same steps.
#include "tests/asiodriver/asio_fixture.h"

#include "common/device_status.h"
#include "devicelink/driver_link.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace asiotest {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// A status word usbdriver writes while we read it.
ULONG StatusWord(const ULONG& word) {
    return std::atomic_ref<ULONG>(const_cast<ULONG&>(word)).load(std::memory_order_acquire);
}

struct Switch {
    LONG half;
    ULONG statusHalf;       // the half the status block names for the newest period at the switch
    std::uint64_t position; // getSamplePosition at the switch
};

// The host: what its callbacks saw, and what it does in them. Callbacks are plain functions, so the
// test's host is reached through a global.
struct Host {
    IASIO* driver = nullptr;
    ASIOBufferInfo infos[4] = {};
    LONG size = 0;
    const DeviceStatusBlock* status = nullptr;
    bool timeInfo = false;
    DWORD sleepInSwitchMs = 0; // machine time spent inside every switch
    int stopAtSwitch = -1;     // stop from inside this switch (0-based)
    std::atomic<bool> afterStop{false};
    std::atomic<int> callsAfterStop{0};

    std::mutex lock; // the buffer thread writes, the test reads
    std::vector<Switch> switches;
    std::vector<std::pair<LONG, LONG>> messages;
    std::vector<ASIOTime> times;
    std::vector<std::int32_t> captured; // input channel 0, as the switches saw it
    std::uint32_t rendered = 0;

    // Frame k of the output: its index in the top 16 bits (which a 16-bit capture keeps).
    static std::int32_t Sample(std::uint32_t k) { return static_cast<std::int32_t>((k + 1) << 16); }

    void onSwitch(LONG half) {
        if (afterStop.load())
            ++callsAfterStop;
        ASIOSamples position{};
        ASIOTimeStamp stamp{};
        driver->getSamplePosition(&position, &stamp);
        {
            std::lock_guard g(lock);
            switches.push_back({half, AsioPeriodHalf(StatusWord(status->asioPeriod)),
                                (std::uint64_t{position.hi} << 32) | position.lo});
            const auto* in = static_cast<const std::int32_t*>(infos[0].buffers[half]);
            captured.insert(captured.end(), in, in + size);
            for (int ch = 2; ch < 4; ++ch) {
                auto* out = static_cast<std::int32_t*>(infos[ch].buffers[half]);
                for (LONG i = 0; i < size; ++i)
                    out[i] = Sample(rendered + static_cast<std::uint32_t>(i));
            }
            rendered += static_cast<std::uint32_t>(size);
        }
        if (sleepInSwitchMs != 0)
            Sleep(sleepInSwitchMs);
        driver->outputReady();
        if (static_cast<int>(switches.size()) - 1 == stopAtSwitch)
            driver->stop();
    }
};

Host* g_host = nullptr;

void BufferSwitch(LONG half, ASIOBool) {
    g_host->onSwitch(half);
}
ASIOTime* BufferSwitchTimeInfo(ASIOTime* time, LONG half, ASIOBool) {
    {
        std::lock_guard g(g_host->lock);
        g_host->times.push_back(*time);
    }
    g_host->onSwitch(half);
    return time;
}
LONG AsioMessage(LONG selector, LONG value, void*, double*) {
    if (selector == kAsioSupportsTimeInfo)
        return g_host->timeInfo ? 1 : 0;
    if (selector == kAsioEngineVersion)
        return 2;
    std::lock_guard g(g_host->lock);
    g_host->messages.emplace_back(selector, value);
    return 1;
}
void SampleRateDidChange(ASIOSampleRate) {}

ASIOCallbacks g_callbacks = {BufferSwitch, SampleRateDidChange, AsioMessage, BufferSwitchTimeInfo};

class StreamingTest : public AsioTest {
protected:
    void SetUp() override {
        AsioTest::SetUp();
        plug();
        device().setLoopback(0);
        panel_ = sim::process::create("panel");
        g_host = &host;
    }
    void TearDown() override {
        if (panelOpen_) {
            sim::process::ScopedCurrent in(panel_);
            panelLink_.closeAll();
        }
        sim::process::exitProcess(panel_);
        AsioTest::TearDown();
        g_host = nullptr;
    }

    // The panel's side: a request through a link of its own process.
    template <class Fn>
    void panel(Fn fn) {
        sim::process::ScopedCurrent in(panel_);
        if (!panelOpen_) {
            panelLink_.reset();
            ASSERT_GE(panelLink_.open(), 1);
            panelLink_.select(0);
            panelOpen_ = true;
        }
        fn(panelLink_);
    }

    // The device at this rate and size (before the driver opens it), then a driver initialised on it.
    IASIO* open(ULONG rate = 44100, ULONG size = 256) {
        panel([&](CDriverLink& link) {
            EXPECT_TRUE(link.setBufferSize(size, 0));
            EXPECT_TRUE(link.setSampleRate(rate));
        });
        IASIO* driver = create();
        EXPECT_EQ(driver->init(nullptr), ASIOTrue) << errorMessage(driver);
        host.driver = driver;
        host.size = static_cast<LONG>(size);
        host.status = static_cast<const DeviceStatusBlock*>(sim::process::views(host_).at(0).userAddress);
        return driver;
    }
    // Buffers for inputs 0, 1 and outputs 0, 1.
    ASIOError createBuffers(IASIO* driver) {
        const ASIOBufferInfo infos[4] = {
            {ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
        std::memcpy(host.infos, infos, sizeof infos);
        return driver->createBuffers(host.infos, 4, host.size, &g_callbacks);
    }
    // Machine time passes, a millisecond at a time once the buffer thread waits.
    void run(std::uint64_t ms) {
        for (std::uint64_t i = 0; i < ms; ++i) {
            ASSERT_TRUE(sim::process::waitUntilIdle(host_));
            Run(1);
        }
        ASSERT_TRUE(sim::process::waitUntilIdle(host_));
    }
    // Runs fn on a thread of the host process while machine time passes as it waits (a stop that waits
    // for a buffer thread that sleeps inside the host's switch).
    void whileRunning(const std::function<void()>& fn) {
        std::atomic<bool> done{false};
        std::thread call = sim::process::startThread(host_, [&] {
            fn();
            done = true;
        });
        while (!done.load()) {
            if (sim::process::waitUntilIdle(host_, 100) && !done.load())
                Run(1);
        }
        call.join();
    }
    ULONG periodCount() const { return AsioPeriodCount(StatusWord(host.status->asioPeriod)); }
    StreamEngine* engine() { return Ext()->deviceCore->engine; }

    Host host;
    PEPROCESS panel_ = nullptr;
    CDriverLink panelLink_{};
    bool panelOpen_ = false;
};

TEST_F(StreamingTest, BuffersLieInTheSampleMemoryByTheirPlaceInTheHostsArray) {
    IASIO* driver = open(44100, 1024);
    // An output listed first takes the first entry.
    ASIOBufferInfo infos[4] = {{ASIOFalse, 1, {}}, {ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}};
    ASSERT_EQ(driver->createBuffers(infos, 4, 1024, &g_callbacks), ASE_OK);
    auto* base = static_cast<unsigned char*>(infos[0].buffers[0]);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(static_cast<unsigned char*>(infos[i].buffers[0]), base + i * 8192) << i;
        EXPECT_EQ(static_cast<unsigned char*>(infos[i].buffers[1]), base + i * 8192 + 4096) << i;
    }
    const ClientBuffer& out1 = engine()->clientBuffers[ASIO][0][1][1];
    const ClientBuffer& in0 = engine()->clientBuffers[ASIO][1][0][0];
    EXPECT_NE(out1.address, nullptr);
    EXPECT_EQ(out1.stride, 1u);
    EXPECT_NE(in0.address, nullptr);
    EXPECT_EQ(sim::process::views(host_).size(), 2u) << "the status view and the sample memory";

    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(engine()->clientBuffers[ASIO][0][1][1].address, nullptr);
    EXPECT_EQ(engine()->clientBuffers[ASIO][1][0][0].address, nullptr);
    EXPECT_EQ(sim::process::views(host_).size(), 1u) << "the sample memory is released";
    EXPECT_EQ(driver->disposeBuffers(), ASE_InvalidMode);
    EXPECT_EQ(driver->start(), ASE_NotPresent) << "disposeBuffers took the callbacks";
}

TEST_F(StreamingTest, TheHostsArgumentsAreCheckedBeforeAnythingIsRegistered) {
    IASIO* driver = open(44100, 256);
    ASIOCallbacks noSwitch = g_callbacks;
    noSwitch.bufferSwitch = nullptr;
    const struct {
        const char* name;
        std::vector<ASIOBufferInfo> infos;
        LONG size;
        ASIOCallbacks* callbacks;
        ASIOError answer;
    } table[] = {
        {"input channel 2", {{ASIOTrue, 0, {}}, {ASIOTrue, 2, {}}}, 256, &g_callbacks, ASE_InvalidParameter},
        {"output channel -1", {{ASIOFalse, -1, {}}}, 256, &g_callbacks, ASE_InvalidParameter},
        {"a channel twice", {{ASIOTrue, 1, {}}, {ASIOTrue, 1, {}}}, 256, &g_callbacks, ASE_InvalidParameter},
        {"no callbacks", {{ASIOTrue, 0, {}}}, 256, nullptr, ASE_InvalidParameter},
        {"no buffer switch", {{ASIOTrue, 0, {}}}, 256, &noSwitch, ASE_InvalidParameter},
        {"not the device's size", {{ASIOTrue, 0, {}}}, 512, &g_callbacks, ASE_InvalidMode},
        {"no entries", {}, 256, &g_callbacks, ASE_InvalidMode},
    };
    for (const auto& row : table) {
        std::vector<ASIOBufferInfo> infos = row.infos;
        EXPECT_EQ(driver->createBuffers(infos.empty() ? host.infos : infos.data(),
                                        static_cast<LONG>(infos.size()), row.size, row.callbacks),
                  row.answer)
            << row.name;
        EXPECT_EQ(engine()->clientBuffers[ASIO][1][0][0].address, nullptr) << row.name;
        EXPECT_EQ(sim::process::views(host_).size(), 1u) << row.name << ": no sample memory is held";
    }
    EXPECT_EQ(driver->createBuffers(nullptr, 1, 256, &g_callbacks), ASE_InvalidParameter);
    ASSERT_EQ(createBuffers(driver), ASE_OK);
    EXPECT_EQ(createBuffers(driver), ASE_InvalidMode) << "buffers exist already";
}

struct RateSize {
    ULONG rate, size;
};
void PrintTo(const RateSize& c, std::ostream* os) {
    *os << c.rate << "Hz_" << c.size;
}

class EveryRateAndSizeTest : public StreamingTest, public ::testing::WithParamInterface<RateSize> {};

// One switch for every period the device delivered, the half usbdriver filled, the position in whole
// periods, and what the host played coming back whole and in order.
TEST_P(EveryRateAndSizeTest, OneSwitchPerPeriodAndABitExactRoundTrip) {
    const RateSize c = GetParam();
    IASIO* driver = open(c.rate, c.size);
    if (c.rate == 96000 && c.size == 32) {
        EXPECT_EQ(createBuffers(driver), ASE_InvalidMode);
        EXPECT_EQ(errorMessage(driver),
                  std::string(kDriverName) +
                      ": buffer size 32 is too small at 96000 Hz (up to 4 periods per USB packet)");
        return;
    }
    ASSERT_EQ(createBuffers(driver), ASE_OK);
    const ULONG before = periodCount();
    ASSERT_EQ(driver->start(), ASE_OK);
    run(300);
    ASSERT_EQ(driver->stop(), ASE_OK);
    const ULONG periods = periodCount() - before;

    std::lock_guard g(host.lock);
    ASSERT_GE(periods, 290 * c.rate / 1000 / c.size) << "streaming ran from the start on";
    EXPECT_EQ(host.switches.size(), periods) << "one switch per period";
    for (std::size_t i = 0; i < host.switches.size(); ++i) {
        ASSERT_EQ(host.switches[i].half, static_cast<LONG>(i & 1)) << "switch " << i;
        ASSERT_EQ(host.switches[i].position, (i + 1) * c.size) << "switch " << i;
    }
    EXPECT_EQ(host.switches.back().statusHalf, static_cast<ULONG>(host.switches.back().half));
    EXPECT_TRUE(host.messages.empty());

    // The round trip: silence, then frame 0, 1, 2, ... without a gap to the end.
    std::size_t first = 0;
    while (first < host.captured.size() && host.captured[first] == 0)
        ++first;
    ASSERT_LT(first, host.captured.size()) << "nothing came back";
    EXPECT_GE(first, 2u * c.size) << "at least the two halves of the round trip";
    for (std::size_t i = first; i < host.captured.size(); ++i)
        ASSERT_EQ(host.captured[i], Host::Sample(static_cast<std::uint32_t>(i - first))) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(RatesAndSizes, EveryRateAndSizeTest,
                         ::testing::Values(RateSize{44100, 32}, RateSize{44100, 64}, RateSize{44100, 256},
                                           RateSize{44100, 1024}, RateSize{48000, 32}, RateSize{48000, 64},
                                           RateSize{48000, 256}, RateSize{48000, 1024}, RateSize{96000, 32},
                                           RateSize{96000, 64}, RateSize{96000, 256}, RateSize{96000, 1024}),
                         [](const ::testing::TestParamInfo<RateSize>& info) {
                             return std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.size);
                         });

// A host that spends 1.5 periods in every switch loses periods: the position counts them, the host is
// asked to resync, and the half passed is always the one usbdriver filled for the period the position
// names.
TEST_F(StreamingTest, AHostSlowerThanItsPeriodsLosesPeriodsButNeverTheHalf) {
    IASIO* driver = open(48000, 256); // 5.33 ms periods
    host.sleepInSwitchMs = 8;
    ASSERT_EQ(createBuffers(driver), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    run(300);
    whileRunning([driver] { EXPECT_EQ(driver->stop(), ASE_OK); });
    std::lock_guard g(host.lock);
    ASSERT_GT(host.switches.size(), 10u);
    std::uint64_t lost = 0;
    for (std::size_t i = 0; i < host.switches.size(); ++i) {
        const std::uint64_t period = host.switches[i].position / 256; // 1-based
        ASSERT_EQ(host.switches[i].half, static_cast<LONG>((period - 1) & 1)) << "switch " << i;
        if (i > 0)
            lost += period - host.switches[i - 1].position / 256 - 1;
    }
    EXPECT_GT(lost, 0u);
    EXPECT_FALSE(host.messages.empty());
    for (const auto& m : host.messages)
        EXPECT_EQ(m, std::make_pair(kAsioResyncRequest, LONG{0}));
}

TEST_F(StreamingTest, StopFromInsideASwitchEndsTheSwitches) {
    IASIO* driver = open(44100, 256);
    host.stopAtSwitch = 4;
    ASSERT_EQ(createBuffers(driver), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    run(100);
    {
        std::lock_guard g(host.lock);
        EXPECT_EQ(host.switches.size(), 5u);
    }
    EXPECT_EQ(engine()->channelMask[ASIO][0], 0u) << "the channels were closed";
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(release(driver), 0u);
    EXPECT_EQ(sim::program::live(host_).threads, 0u) << "the buffer thread ended";
}

TEST_F(StreamingTest, StartAndStopRepeatedLeaveNoThreadAndNoLateCall) {
    IASIO* driver = open(44100, 64);
    ASSERT_EQ(createBuffers(driver), ASE_OK);
    for (int cycle = 0; cycle < 20; ++cycle) {
        {
            std::lock_guard g(host.lock);
            host.switches.clear();
        }
        ASSERT_EQ(driver->start(), ASE_OK);
        EXPECT_EQ(driver->start(), ASE_OK) << "started already: no second thread";
        EXPECT_EQ(sim::program::live(host_).threads, 1u);
        run(5 + cycle % 3);
        ASSERT_EQ(driver->stop(), ASE_OK);
        host.afterStop = true;
        EXPECT_EQ(sim::program::live(host_).threads, 0u) << "cycle " << cycle;
        run(3);
        host.afterStop = false;
        std::lock_guard g(host.lock);
        ASSERT_FALSE(host.switches.empty()) << "cycle " << cycle;
        EXPECT_EQ(host.switches[0].half, 0) << "every start begins with half 0";
        EXPECT_EQ(host.switches[0].position, 64u);
    }
    EXPECT_EQ(host.callsAfterStop.load(), 0);
    EXPECT_EQ(driver->stop(), ASE_OK) << "stop while stopped";
}

// Changes made from the panel's side reach the host once each, with the value it needs.
TEST_F(StreamingTest, ThePanelsChangesWhileStreamingReachTheHostOnce) {
    const struct {
        const char* name;
        std::function<void(CDriverLink&)> change;
        std::vector<std::pair<LONG, LONG>> messages;
    } table[] = {
        {"buffer size 512",
         [](CDriverLink& l) { EXPECT_TRUE(l.setBufferSize(512, 1)); },
         {{kAsioResetRequest, 0},
          {kAsioLatenciesChanged, 0},
          {kAsioBufferSizeChange, 512},
          {kAsioResyncRequest, 0}}},
        {"rate 48000", [](CDriverLink& l) { EXPECT_TRUE(l.setSampleRate(48000)); }, {{kAsioResetRequest, 0}}},
        {"buffer count 6",
         [](CDriverLink& l) {
             DeviceConfig config{};
             ASSERT_TRUE(l.readConfig(&config));
             config.bufferCount = 6;
             EXPECT_TRUE(l.writeConfig(&config));
         },
         {{kAsioResetRequest, 0}, {kAsioLatenciesChanged, 0}}},
    };
    for (const auto& row : table) {
        IASIO* driver = open(44100, 256);
        ASSERT_EQ(createBuffers(driver), ASE_OK);
        ASSERT_EQ(driver->start(), ASE_OK);
        run(20);
        panel(row.change);
        run(100);
        {
            std::lock_guard g(host.lock);
            EXPECT_EQ(host.messages, row.messages) << row.name;
            host.messages.clear();
            host.switches.clear();
        }
        // The host's answer to the reset: stop, dispose, release; the next open reads the device anew.
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        EXPECT_EQ(release(driver), 0u);
        panel([](CDriverLink& l) {
            DeviceConfig config{};
            ASSERT_TRUE(l.readConfig(&config));
            config.bufferCount = 4;
            l.writeConfig(&config);
        });
    }
}

TEST_F(StreamingTest, TheTimeInfoCarriesThePositionTheClockAndOneSwitchOfEachChange) {
    IASIO* driver = open(44100, 256);
    host.timeInfo = true;
    ASSERT_EQ(createBuffers(driver), ASE_OK);
    EXPECT_EQ(driver->future(kAsioEnableTimeCodeRead, nullptr), ASE_SUCCESS);
    ASSERT_EQ(driver->start(), ASE_OK);
    run(30);
    EXPECT_EQ(driver->setClockSource(0), ASE_OK);
    run(30);
    ASSERT_EQ(driver->stop(), ASE_OK);
    std::lock_guard g(host.lock);
    ASSERT_EQ(host.times.size(), host.switches.size());
    ASSERT_GT(host.times.size(), 5u);
    int clockChanges = 0;
    for (std::size_t i = 0; i < host.times.size(); ++i) {
        const AsioTimeInfo& t = host.times[i].timeInfo;
        // The records are packed to 4 bytes: their doubles are read by value, never bound to a reference.
        const double speed = t.speed, rate = t.sampleRate;
        EXPECT_EQ(speed, 1.0);
        EXPECT_EQ(rate, 44100.0);
        EXPECT_EQ(t.samplePosition.lo, (i + 1) * 256);
        EXPECT_EQ(t.flags & ~kClockSourceChanged, kSystemTimeValid | kSamplePositionValid | kSampleRateValid);
        clockChanges += (t.flags & kClockSourceChanged) != 0;
        const std::uint64_t ns = (std::uint64_t{t.systemTime.hi} << 32) | t.systemTime.lo;
        EXPECT_EQ(ns % 1000000, 0u) << "whole milliseconds of the machine clock";
        EXPECT_EQ(host.times[i].timeCode.timeCodeSamples.lo, 44100u * 600 + t.samplePosition.lo);
        EXPECT_EQ(host.times[i].timeCode.flags, kTcValid | kTcRunning);
    }
    EXPECT_EQ(clockChanges, 1);
}

TEST_F(StreamingTest, SurpriseRemovalWhileStreamingTellsTheHostOnce) {
    IASIO* driver = open(44100, 256);
    ASSERT_EQ(createBuffers(driver), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    run(30);
    pullPlug();
    run(600);
    {
        std::lock_guard g(host.lock);
        EXPECT_THAT(host.messages, ElementsAre(Pair(kAsioResetRequest, 0)));
    }
    ASIOSampleRate rate = 0;
    EXPECT_EQ(driver->getSampleRate(&rate), ASE_HWMalfunction);
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(release(driver), 0u);
    EXPECT_EQ(sim::program::live(host_).threads, 0u);
}

} // namespace
} // namespace asiotest

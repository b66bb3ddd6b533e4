// IPortWavePci::Notify through the miniport's service group: the members (the group's sink, and the
// port, which runs the miniport's Service) are serviced later in the group's DPC, at DISPATCH_LEVEL
// on a DPC thread; requests while the DPC is pending merge into one run; notifications from several
// threads at DISPATCH_LEVEL, and a stop while they arrive, are safe.
#include "tests/platform_portcls/portcls_fixture.h"
#include "tests/platform_portcls/test_adapter.h"

#include "platform/kernel/ke.h"
#include "platform/sim/portcls.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace pctest {
namespace {

using ::testing::ElementsAre;

long CountOf(const std::vector<Event>& events, const std::string& what) {
    return std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.what == what; });
}

TEST_F(PortClsTest, NotifyServicesEachMemberLaterInTheGroupsDpc) {
    plug();
    takeEvents();
    ASSERT_TRUE(Notify());
    KeFlushQueuedDpcs();
    const std::vector<Event> events = takeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].what, "sink service"); // members in the order they joined
    EXPECT_EQ(events[1].what, "wave service");
    for (const Event& e : events) {
        EXPECT_NE(e.thread, std::this_thread::get_id()) << e.what << " ran inside Notify";
        EXPECT_EQ(e.irql, DISPATCH_LEVEL) << e.what;
    }
}

// A DPC on processor 0 (where the group's DPC runs) that holds the processor until released.
struct Blocker {
    KDPC dpc;
    std::atomic<bool> running{false};
    std::atomic<bool> release{false};

    static void Run(PKDPC, PVOID context, PVOID, PVOID) {
        auto* b = static_cast<Blocker*>(context);
        b->running = true;
        while (!b->release)
            std::this_thread::yield();
    }
};

TEST_F(PortClsTest, RequestsWhileTheDpcIsPendingMergeIntoOneRun) {
    plug();
    takeEvents();
    Blocker blocker;
    KeInitializeDpc(&blocker.dpc, Blocker::Run, &blocker);
    ASSERT_TRUE(KeInsertQueueDpc(&blocker.dpc, nullptr, nullptr));
    while (!blocker.running)
        std::this_thread::yield();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(Notify());
    blocker.release = true;
    KeFlushQueuedDpcs();
    EXPECT_THAT(takeEventNames(), ElementsAre("sink service", "wave service"));

    // Once the run is over, the next request is a run of its own.
    ASSERT_TRUE(Notify());
    KeFlushQueuedDpcs();
    EXPECT_THAT(takeEventNames(), ElementsAre("sink service", "wave service"));
}

TEST_F(PortClsTest, NotifyFromSeveralThreadsAtDispatchLevel) {
    plug();
    takeEvents();
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < kEach; ++i)
                Notify();
        });
    for (auto& t : threads)
        t.join();
    KeFlushQueuedDpcs();
    const std::vector<Event> events = takeEvents();
    const long sinkRuns = CountOf(events, "sink service");
    EXPECT_GE(sinkRuns, 1);
    EXPECT_LE(sinkRuns, kThreads * kEach);
    EXPECT_EQ(CountOf(events, "wave service"), sinkRuns); // every run reaches both members
    for (const Event& e : events)
        EXPECT_EQ(e.irql, DISPATCH_LEVEL);
}

TEST_F(PortClsTest, AStopWhileNotificationsArriveLeavesNothing) {
    plug();
    std::atomic<bool> done{false};
    std::thread notifier([&] {
        while (!done)
            Notify(); // answers false once the wave miniport is gone
    });
    ASSERT_EQ(sim::pnp::stop(kDevicePath), STATUS_SUCCESS);
    done = true;
    notifier.join();
    KeFlushQueuedDpcs();
    expectTornDown();
}

} // namespace
} // namespace pctest

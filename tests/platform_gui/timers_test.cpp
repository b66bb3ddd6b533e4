// Window timers on the machine clock: deadlines and their order, coalescing with the phase kept,
// re-arming and killing, thread timers and their procedures, the clock waking a waiting GUI thread
// (test clock through sim::desktop, and the real-time clock's own thread).
#include "tests/platform_gui/gui_fixture.h"

#include <gmock/gmock.h>

#include <atomic>

namespace guitest {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The ids of the WM_TIMER messages the recording windows got since the last call.
std::vector<UINT_PTR> TimerIds() {
    std::vector<UINT_PTR> ids;
    for (const Received& r : TheJournal().take())
        if (r.message == WM_TIMER)
            ids.push_back(r.wParam);
    return ids;
}

TEST_F(GuiTest, TimersFallDueInDeadlineOrderAndADueTimerYieldsOneMessage) {
    HWND w = make(u"w", WS_POPUP, 0, 0, 1, 1);
    SetTimer(w, 1, 10, nullptr);
    SetTimer(w, 2, 25, nullptr);
    SetTimer(w, 3, 3, nullptr); // raised to 10 ms
    std::vector<std::pair<DWORD, UINT_PTR>> fired;
    for (int ms = 0; ms < 50; ++ms) {
        sim::clock::advance(1);
        pump();
        for (UINT_PTR id : TimerIds())
            fired.emplace_back(GetTickCount(), id);
    }
    EXPECT_THAT(fired,
                ElementsAre(Pair(10, 1), Pair(10, 3), Pair(20, 1), Pair(20, 3), Pair(25, 2), Pair(30, 1),
                            Pair(30, 3), Pair(40, 1), Pair(40, 3), Pair(50, 1), Pair(50, 2), Pair(50, 3)));

    // A busy thread: 45 ms pass without a look at the queue; each timer is handed out once, in the order
    // of its first missed deadline, and keeps its phase.
    sim::clock::advance(45);
    pump();
    EXPECT_THAT(TimerIds(), ElementsAre(1, 3, 2));
    sim::clock::advance(5);
    pump();
    EXPECT_THAT(TimerIds(), ElementsAre(1, 2, 3));

    // A look that leaves the message in the queue is not counted as a message taken.
    const std::uint64_t taken = sim::desktop::timerMessages(w, 1);
    sim::clock::advance(10);
    MSG m;
    EXPECT_TRUE(PeekMessageW(&m, w, WM_TIMER, WM_TIMER, PM_NOREMOVE));
    EXPECT_EQ(sim::desktop::timerMessages(w, 1), taken);
    pump();
    EXPECT_EQ(sim::desktop::timerMessages(w, 1), taken + 1);
    DestroyWindow(w);
}

std::vector<std::pair<HWND, UINT_PTR>> g_procedureCalls;
void CALLBACK TimerProcedure(HWND window, UINT, UINT_PTR id, DWORD) {
    g_procedureCalls.emplace_back(window, id);
}

TEST_F(GuiTest, ReArmingRestartsATimerAndAKillKeepsWhatAlreadyFellDue) {
    HWND w = make(u"w", WS_POPUP, 0, 0, 1, 1);
    SetTimer(w, 1, 50, nullptr);
    sim::clock::advance(30);
    EXPECT_EQ(SetTimer(w, 1, 50, nullptr), 1u); // counted from now: due at 80
    sim::clock::advance(49);
    pump();
    EXPECT_TRUE(TimerIds().empty());
    sim::clock::advance(1);
    pump();
    EXPECT_THAT(TimerIds(), ElementsAre(1));

    sim::clock::advance(50);
    EXPECT_TRUE(KillTimer(w, 1));
    pump();
    EXPECT_THAT(TimerIds(), ElementsAre(1));
    sim::clock::advance(100);
    pump();
    EXPECT_TRUE(TimerIds().empty());
    EXPECT_FALSE(KillTimer(w, 1));

    // Thread timers get ids of their own and call their procedure through DispatchMessageW.
    g_procedureCalls.clear();
    const UINT_PTR first = SetTimer(nullptr, 0, 10, &TimerProcedure);
    const UINT_PTR second = SetTimer(nullptr, 0, 30, &TimerProcedure);
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, first);
    EXPECT_EQ(SetTimer(nullptr, first, 20, &TimerProcedure), first); // replaced, not added
    sim::clock::advance(20);
    pump();
    EXPECT_THAT(g_procedureCalls, ElementsAre(Pair(nullptr, first)));
    KillTimer(nullptr, first);
    KillTimer(nullptr, second);

    // A posted WM_TIMER naming some procedure does not get it called.
    g_procedureCalls.clear();
    const MSG forged{w, WM_TIMER, 9, reinterpret_cast<LPARAM>(&TimerProcedure), 0, {}};
    DispatchMessageW(&forged);
    EXPECT_TRUE(g_procedureCalls.empty());

    // Another thread cannot set a timer on my window.
    GuiThread other(process_);
    UINT_PTR refused = 1;
    DWORD error = 0;
    other.run([&] {
        refused = SetTimer(w, 2, 10, nullptr);
        error = GetLastError();
    });
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(error, ERROR_WINDOW_OF_OTHER_THREAD);
    DestroyWindow(w);
}

TEST_F(GuiTest, TheClockWakesAWaitingGuiThreadAtEachDeadline) {
    GuiThread other(process_);
    HWND w = nullptr;
    other.run([&] {
        w = make(u"w", WS_POPUP, 0, 0, 1, 1);
        SetTimer(w, 7, 30, nullptr);
    });
    TheJournal().take();
    ASSERT_TRUE(sim::desktop::advance(100, process_));
    std::vector<DWORD> times;
    for (const Received& r : TheJournal().take())
        if (r.message == WM_TIMER)
            times.push_back(r.timeMs);
    EXPECT_THAT(times, ElementsAre(30, 60, 90)); // each handled before the clock moved on
    EXPECT_EQ(sim::desktop::timerMessages(w, 7), 3u);

    // The count goes on across a kill and a re-arm and outlives the window.
    other.run([&] {
        KillTimer(w, 7);
        SetTimer(w, 7, 30, nullptr);
    });
    ASSERT_TRUE(sim::desktop::advance(30, process_));
    other.run([&] { DestroyWindow(w); });
    EXPECT_EQ(sim::desktop::timerMessages(w, 7), 4u);
    EXPECT_EQ(sim::desktop::timerMessages(w, 8), 0u);
}

class RealtimeGuiTest : public GuiTest {
protected:
    sim::MachineConfig machineConfig() const override {
        sim::MachineConfig config;
        config.clock = sim::ClockMode::Realtime;
        return config;
    }
};

TEST_F(RealtimeGuiTest, TheRealTimeClocksThreadWakesTheGuiThread) {
    GuiThread other(process_);
    HWND w = nullptr;
    other.run([&] {
        w = make(u"w", WS_POPUP, 0, 0, 1, 1);
        SetTimer(w, 1, 10, nullptr);
    });
    std::size_t ticks = 0;
    for (int i = 0; i < 2000 && ticks < 3; ++i) {
        ticks += TimerIds().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(ticks, 3u);
    other.run([&] { DestroyWindow(w); });
}

} // namespace
} // namespace guitest

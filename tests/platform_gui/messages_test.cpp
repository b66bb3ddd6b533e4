// Message queues: the order a queue hands messages out in, filters, quit, posting limits, and sends
// inside a thread, across threads (the waiting sender serving its own queue) and from threads with no
// queue (a bounded wait that leaves nothing dangling).
#include "tests/platform_gui/gui_fixture.h"

#include "platform/win32/internal/desktop_control.h"
#include "platform/win32/internal/window_shell.h"

#include <gmock/gmock.h>

#include <atomic>

namespace guitest {
namespace {

using ::testing::ElementsAre;

POINT ClientPoint(HWND window, int x, int y) {
    POINT p{x, y};
    ClientToScreen(window, &p);
    return p;
}

TEST_F(GuiTest, AQueueHandsOutSentPostedInputQuitPaintAndTimerInThatOrder) {
    HWND w = make(u"w", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50);
    pump(); // the first paint
    SetTimer(w, 5, 10, nullptr);
    sim::clock::advance(10);
    InvalidateRect(w, nullptr, FALSE);
    PostQuitMessage(4);
    platform::win32::control::MouseMove(ClientPoint(w, 3, 4), {});
    PostMessageW(w, WM_APP, 1, 0);
    PostMessageW(w, WM_APP, 2, 0);
    // From another thread (joined, not waited for in a send: that wait would serve it at once).
    sim::process::startThread(process_, [&] { SendNotifyMessageW(w, WM_APP + 3, 0, 0); }).join();
    TheJournal().take();

    std::vector<UINT> taken;
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        taken.push_back(m.message);
        if (m.message == WM_QUIT) {
            EXPECT_EQ(m.wParam, 4u);
        }
        DispatchMessageW(&m);
    }
    EXPECT_THAT(taken, ElementsAre(WM_APP, WM_APP, WM_MOUSEMOVE, WM_QUIT, WM_PAINT, WM_TIMER));
    // The sent message ran inside the first PeekMessageW; the mouse message brought WM_SETCURSOR.
    const auto journal = TheJournal().take({WM_APP + 3, WM_APP, WM_SETCURSOR, WM_MOUSEMOVE});
    ASSERT_GE(journal.size(), 5u);
    EXPECT_EQ(journal[0].second, WM_APP + 3);
    EXPECT_EQ(journal[3].second, UINT(WM_SETCURSOR));
    EXPECT_EQ(journal[4].second, UINT(WM_MOUSEMOVE));
    DestroyWindow(w);
}

TEST_F(GuiTest, FiltersTakeOnlyTheWindowsAndMessagesTheyName) {
    HWND a = make(u"a", WS_POPUP, 0, 0, 1, 1);
    HWND b = make(u"b", WS_POPUP, 0, 0, 1, 1);
    HWND child = make(u"c", WS_CHILD, 0, 0, 1, 1, b);
    PostMessageW(a, WM_APP, 1, 0);
    PostMessageW(child, WM_APP, 2, 0);
    PostMessageW(nullptr, WM_APP, 3, 0); // a thread message
    PostMessageW(a, WM_USER, 4, 0);
    MSG m;
    ASSERT_TRUE(PeekMessageW(&m, b, 0, 0, PM_NOREMOVE)); // a window and its descendants
    EXPECT_EQ(m.hwnd, child);
    ASSERT_TRUE(PeekMessageW(&m, b, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.wParam, 2u);
    ASSERT_EQ(GetMessageW(&m, reinterpret_cast<HWND>(-1), 0, 0), TRUE); // thread messages only
    EXPECT_EQ(m.wParam, 3u);
    ASSERT_EQ(GetMessageW(&m, nullptr, WM_USER, WM_USER), TRUE);
    EXPECT_EQ(m.wParam, 4u);
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.wParam, 1u);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));

    // A filter naming a window the thread does not own is an error, not a wait.
    GuiThread other(process_);
    EXPECT_EQ(GetMessageW(&m, other.helper(), 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    PostQuitMessage(9);
    EXPECT_EQ(GetMessageW(&m, a, WM_USER, WM_USER), FALSE); // WM_QUIT passes every filter
    EXPECT_EQ(m.message, UINT(WM_QUIT));
    EXPECT_EQ(m.wParam, 9u);
    DestroyWindow(a);
    DestroyWindow(b);
}

TEST_F(GuiTest, AFullQueueRefusesPostsAndADestroyedWindowTakesItsMessages) {
    HWND w = make(u"w", WS_POPUP, 0, 0, 1, 1);
    int posted = 0;
    while (PostMessageW(w, WM_APP, 0, 0))
        ++posted;
    EXPECT_EQ(posted, 10000);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
    DestroyWindow(w);
    MSG m;
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(PostMessageW(w, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(GuiTest, SendsAcrossThreadsAreAnsweredAndTheWaitingSenderServesItsOwnQueue) {
    HWND mine = make(u"mine", WS_POPUP, 0, 0, 1, 1);
    GuiThread other(process_);
    HWND theirs = nullptr;
    other.run([&] { theirs = make(u"theirs", WS_POPUP, 0, 0, 1, 1); });
    EXPECT_EQ(SendMessageW(theirs, kDouble, 21, 0), 42);

    // Their procedure sends back to my window while I wait for it: my wait serves that send.
    LRESULT nested = 0;
    const std::function<void()> sendBack = [&] { nested = SendMessageW(mine, kDouble, 5, 0); };
    SendMessageW(theirs, kRun, 0, reinterpret_cast<LPARAM>(&sendBack));
    EXPECT_EQ(nested, 10);
    const DWORD me = GetCurrentThreadId();
    bool ranHere = false;
    for (const Received& r : TheJournal().take())
        if (r.window == mine && r.message == kDouble)
            ranHere = r.thread == me;
    EXPECT_TRUE(ranHere);

    // The window goes with its thread; later sends find nothing.
    other.stop();
    EXPECT_FALSE(IsWindow(theirs));
    EXPECT_EQ(SendMessageW(theirs, kDouble, 1, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    DestroyWindow(mine);
}

// Holds the thread in the procedure until released; keeps a copy of the record lParam points to.
std::atomic<bool> g_entered{false};
std::atomic<bool> g_release{false};
std::atomic<int> g_readFromRecord{0};
constexpr UINT kHold = WM_APP + 7;

LRESULT CALLBACK Holding(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kHold) {
        g_entered = true;
        while (!g_release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (lParam != 0)
            g_readFromRecord = *reinterpret_cast<const int*>(lParam);
        return 1;
    }
    return RecordingProcedure(window, message, wParam, lParam);
}

// Moves the test clock on until done (a sender waiting on machine time has given up).
void AdvanceUntil(const std::atomic<bool>& done) {
    while (!done) {
        sim::clock::advance(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST_F(GuiTest, ASenderWithoutAQueueGivesUpInBoundedTimeAndLeavesNothingDangling) {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = &Holding;
    c.hInstance = TestInstance();
    c.lpszClassName = u"Holding";
    ASSERT_NE(RegisterClassExW(&c), 0);
    GuiThread busy(process_);
    HWND target = nullptr;
    busy.run([&] {
        target = CreateWindowExW(0, u"Holding", u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, TestInstance(),
                                 nullptr);
    });
    g_entered = false;
    g_release = false;
    PostMessageW(target, kHold, 0, 0); // the window's thread is held in its procedure
    while (!g_entered)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // A kernel-side thread (no process, no queue) sends: the message is taken back when time is up.
    LRESULT answer = -1;
    DWORD error = 0;
    std::atomic<bool> done{false};
    std::thread system([&] {
        answer = SendMessageW(target, kDouble, 1, 0);
        error = GetLastError();
        done = true;
    });
    AdvanceUntil(done);
    system.join();
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(error, ERROR_TIMEOUT);

    // A system send whose record was copied gives up even while the procedure runs, and the procedure
    // still reads the record after the sender and its stack are gone.
    g_release = true;
    busy.run([] {});
    g_entered = false;
    g_release = false;
    bool answered = true;
    done = false;
    std::thread sender([&] {
        const int record = 77;
        platform::win32::shell::SendFromSystem(target, kHold, 0, 0, &record, sizeof record,
                                               platform::win32::shell::kSystemSendTimeoutMs, &answered);
        done = true;
    });
    AdvanceUntil(done);
    sender.join();
    EXPECT_FALSE(answered);
    g_release = true;
    busy.run([] {});
    EXPECT_EQ(g_readFromRecord.load(), 77);
    for (const Received& r : TheJournal().take())
        EXPECT_NE(r.message, kDouble) << "the message taken back still arrived";
    busy.run([&] { DestroyWindow(target); });
}

} // namespace
} // namespace guitest

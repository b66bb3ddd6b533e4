// A GUI program in processes of its own, driven through sim::desktop on the test clock: its windows as
// the desktop lists them, clicks and timers, a second program finding its hidden window and posting to
// it, and a process's exit ending its message waits and destroying its windows and queues.
#include "tests/platform_gui/gui_fixture.h"

#include "platform/sim/pnp.h"
#include "platform/sim/program.h"

#include <gmock/gmock.h>

#include <atomic>

namespace guitest {
namespace {

using ::testing::ElementsAre;

class GuiProgramTest : public veska::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        sim::pnp::setImageDirectory(GUI_TEST_IMAGE_DIR);
        sim::program::takeDebugOutput();
    }
    void TearDown() override {
        sim::pnp::setImageDirectory("");
        MachineTest::TearDown();
    }

    // The program's debug lines since the last call.
    std::vector<std::string> lines(PEPROCESS program) {
        for (const auto& line : sim::program::takeDebugOutput())
            if (line.processId == sim::process::id(program))
                said_.push_back(line.text);
        return std::exchange(said_, {});
    }

    // A running main program: once it is idle, its windows are made.
    PEPROCESS startMain() {
        PEPROCESS program = sim::program::start("gui_test_program.exe");
        EXPECT_NE(program, nullptr);
        EXPECT_TRUE(sim::desktop::waitIdle(program));
        main_ = sim::desktop::find("GuiTestMain", program);
        EXPECT_NE(main_, nullptr);
        EXPECT_NE(sim::desktop::find("GuiTestHidden", program), nullptr);
        return program;
    }

    // Closes the main program's window from outside and waits for the program to end.
    void close(PEPROCESS program) {
        EXPECT_TRUE(PostMessageW(main_, WM_CLOSE, 0, 0));
        ASSERT_TRUE(sim::program::waitForExit(program));
        EXPECT_EQ(sim::program::exitCode(program), 3);
    }

    HWND main_ = nullptr;
    std::vector<std::string> said_;
};

TEST_F(GuiProgramTest, AProgramsWindowsAreListedAndDrivenThroughTheDesktop) {
    PEPROCESS program = startMain();
    std::vector<std::string> listed;
    for (const sim::desktop::Window& w : sim::desktop::windows())
        if (w.processId == sim::process::id(program))
            listed.push_back(w.className + ":" + w.text + (w.shown ? "" : " (hidden)"));
    EXPECT_THAT(listed, ElementsAre("GuiTestHidden:hidden (hidden)", "GuiTestMain:main",
                                    "GuiTestChild:off (hidden)", "GuiTestChild:right", "GuiTestChild:left"));
    const auto main = sim::desktop::window(main_);
    ASSERT_TRUE(main.has_value());
    EXPECT_EQ(main->windowRect.left, 100);
    EXPECT_EQ(main->windowRect.right, 420);
    const auto left = sim::desktop::window(FindWindowExW(main_, nullptr, u"GuiTestChild", u"left"));
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->windowRect.left, main->clientRect.left + 10);
    EXPECT_EQ(left->windowRect.top, main->clientRect.top + 10);
    EXPECT_EQ(left->id, 1);

    ASSERT_TRUE(sim::desktop::click(main_, 70, 70));         // where "right" covers "left"
    ASSERT_TRUE(sim::desktop::click(main_, 15, 15));         // "left" alone
    ASSERT_TRUE(sim::desktop::click(main_, 210, 20));        // over the hidden "off": the main window
    ASSERT_TRUE(sim::desktop::doubleClick(main_, 250, 150)); // the main class takes double clicks
    EXPECT_THAT(lines(program),
                ElementsAre("right down 10 10", "right up 10 10", "left down 5 5", "left up 5 5",
                            "main down 210 20", "main up 210 20", "main down 250 150", "main up 250 150",
                            "main dblclk 250 150", "main up 250 150"));

    // Its 50 ms timer, on the test clock, exactly at its deadlines.
    ASSERT_TRUE(sim::desktop::advance(120, program));
    EXPECT_THAT(lines(program), ElementsAre("timer 1 at 50", "timer 1 at 100"));
    close(program);
}

TEST_F(GuiProgramTest, ASecondProgramFindsTheFirstsHiddenWindowAndPostsToIt) {
    PEPROCESS alone = sim::program::start("gui_test_program.exe", "find");
    ASSERT_TRUE(sim::program::waitForExit(alone));
    EXPECT_EQ(sim::program::exitCode(alone), 1); // nothing to find yet

    PEPROCESS first = startMain();
    PEPROCESS second = sim::program::start("gui_test_program.exe", "find");
    ASSERT_TRUE(sim::program::waitForExit(second));
    EXPECT_EQ(sim::program::exitCode(second), 0);
    ASSERT_TRUE(sim::desktop::waitIdle(first));
    EXPECT_THAT(lines(first), ElementsAre("hidden app 7 9"));
    close(first);
}

TEST_F(GuiProgramTest, AProgramsExitDestroysItsWindowsAndQueuesAndEndsItsMessageWaits) {
    PEPROCESS program = startMain();
    close(program);
    EXPECT_EQ(sim::desktop::find("GuiTestHidden"), nullptr); // left open by the program; gone with it

    // The entry returns while another thread of the process waits for messages in GetMessageW.
    PEPROCESS twoThreads = sim::program::start("gui_test_program.exe", "two-threads");
    ASSERT_TRUE(sim::program::waitForExit(twoThreads));
    EXPECT_EQ(sim::program::exitCode(twoThreads), 5);
    for (int i = 0; i < 5000 && sim::program::live().threads != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(sim::program::live().threads, 0u);
    EXPECT_THAT(lines(twoThreads), ElementsAre("worker loop ended with 0"));

    const sim::desktop::Live live = sim::desktop::live();
    EXPECT_EQ(live.windows, 0u);
    EXPECT_EQ(live.classes, 0u);
    EXPECT_EQ(live.queues, 0u);
    EXPECT_EQ(live.timers, 0u);
}

TEST_F(GuiTest, AProcessIsIdleWhenEveryThreadWaitsOnlyForTimeAndEveryQueueIsEmpty) {
    PEPROCESS other = sim::process::create("other");
    GuiThread gui(other);
    std::atomic<bool> spin{true};
    std::thread worker = sim::process::startThread(other, [&] {
        while (spin)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Sleep(50); // machine time: only the clock (or the exit) ends it
    });
    EXPECT_FALSE(sim::desktop::waitIdle(other, 100)); // a thread that runs
    spin = false;
    EXPECT_TRUE(sim::desktop::waitIdle(other));

    // The GUI thread blocks on an event with a message waiting in its queue: its thread is blocked,
    // the process is not idle.
    HANDLE event = sim::process::createEvent(other, false, false, EVENT_ALL_ACCESS);
    const std::function<void()> block = [event] { WaitForSingleObject(event, INFINITE); };
    PostMessageW(gui.helper(), kRun, 0, reinterpret_cast<LPARAM>(&block));
    PostMessageW(gui.helper(), WM_APP, 0, 0);
    EXPECT_FALSE(sim::desktop::waitIdle(other, 100));
    sim::process::setEvent(other, event);
    EXPECT_TRUE(sim::desktop::waitIdle(other));
    sim::process::exitProcess(other); // also ends the worker's sleep
    worker.join();
    gui.stop();
}

TEST_F(GuiTest, AnExitAnswersTheSendsWaitingOnTheProcessesWindows) {
    PEPROCESS other = sim::process::create("other");
    std::optional<GuiThread> thread;
    thread.emplace(other);
    std::atomic<bool> entered{false};
    HWND target = nullptr;
    thread->run([&] {
        RegisterRecordingClass(u"Rec");
        target =
            CreateWindowExW(0, u"Rec", u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, TestInstance(), nullptr);
    });
    ASSERT_EQ(SendMessageW(target, kDouble, 4, 0), 8);
    // Holds the other process's thread in a procedure; my send then waits in its queue.
    const std::function<void()> hold = [&] {
        entered = true;
        while (!sim::process::exited(other))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    PostMessageW(target, kRun, 0, reinterpret_cast<LPARAM>(&hold));
    while (!entered)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread exiting([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sim::process::exitProcess(other);
    });
    EXPECT_EQ(SendMessageW(target, kDouble, 4, 0), 0); // answered by the exit, not by the procedure
    exiting.join();
    thread->stop(); // its loop ended with the exit
    EXPECT_FALSE(IsWindow(target));
}

} // namespace
} // namespace guitest

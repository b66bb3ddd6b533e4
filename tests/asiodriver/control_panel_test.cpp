// controlPanel against a stand-in for the panel (a hidden window of the panel's class in a process of
// its own, which reports the show messages it receives): a running panel is asked to show itself and
// brought to the front; a panel that does not run is started by the full path of its program beside
// the driver's image and then shown; without a panel program the call still answers ASE_OK.
#include "tests/asiodriver/asio_fixture.h"

#include "common/panel_window.h"
#include "tests/support/clock_pump.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <unistd.h>

namespace asiotest {
namespace {

namespace fs = std::filesystem;

class ControlPanelTest : public AsioTest {
protected:
    // An image folder of the test's own: the suite's images, with the stand-in as the panel program.
    void SetUp() override {
        AsioTest::SetUp();
        folder_ = ::testing::TempDir() + "veska-panel-images-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        for (const auto& image : fs::directory_iterator(VESKA_IMAGE_DIR))
            if (image.path().filename() != "libaudiopanel.so")
                fs::create_symlink(image.path(), folder_ + "/" + image.path().filename().string());
        fs::create_symlink(PANEL_STAND_IN_IMAGE, folder_ + "/libaudiopanel.so");
        sim::pnp::setImageDirectory(folder_);
        asiohost::InstallDriver();
        plug();
        driver_ = create();
        sim::program::takeDebugOutput();
    }
    void TearDown() override {
        if (HWND panel = panelWindow())
            PostMessageW(panel, WM_CLOSE, 0, 0);
        for (int i = 0; i < 500 && sim::program::live().programs > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(sim::program::live().programs, 0u) << "the stand-in did not end";
        AsioTest::TearDown();
        fs::remove_all(folder_);
    }

    static HWND panelWindow() { return FindWindowW(PANEL_WINDOW_CLASS_W, nullptr); }
    // Waits up to 5 s of real time until the panel's window exists.
    static HWND waitForPanelWindow() {
        for (int i = 0; i < 500; ++i) {
            if (HWND panel = panelWindow())
                return panel;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return nullptr;
    }
    // Waits up to 5 s of real time for a line of the panel's; answers what it said.
    static std::vector<std::string> waitForPanelSaying() {
        std::vector<std::string> said;
        for (int i = 0; i < 500 && said.empty(); ++i) {
            for (const auto& line : sim::program::takeDebugOutput())
                if (line.text.rfind("panel ", 0) == 0)
                    said.push_back(line.text);
            if (said.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return said;
    }

    std::string folder_;
    IASIO* driver_ = nullptr;
};

TEST_F(ControlPanelTest, ARunningPanelIsAskedToShowItselfAndBroughtToTheFront) {
    ASSERT_NE(sim::program::start("audiopanel.exe"), nullptr);
    HWND panel = waitForPanelWindow();
    ASSERT_NE(panel, nullptr);
    // A window of the host's in front.
    WNDCLASSEXW frontClass{};
    frontClass.cbSize = sizeof frontClass;
    frontClass.lpfnWndProc = &DefWindowProcW;
    frontClass.lpszClassName = u"HostFront";
    ASSERT_NE(RegisterClassExW(&frontClass), 0);
    HWND front = CreateWindowExW(0, u"HostFront", u"host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 100, 100,
                                 nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(front, nullptr);
    ASSERT_TRUE(SetForegroundWindow(front));

    // Hidden, the panel is asked to show itself (it brings itself up then).
    EXPECT_EQ(driver_->controlPanel(), ASE_OK);
    EXPECT_EQ(waitForPanelSaying(), std::vector<std::string>{"panel show 0 0x203\n"});
    // Shown behind the host's window, it is asked again and brought to the front.
    ShowWindow(panel, SW_SHOWNORMAL);
    ASSERT_TRUE(SetForegroundWindow(front));
    EXPECT_EQ(driver_->controlPanel(), ASE_OK);
    EXPECT_EQ(waitForPanelSaying(), std::vector<std::string>{"panel show 0 0x203\n"});
    EXPECT_EQ(GetForegroundWindow(), panel);
    EXPECT_EQ(sim::program::live().programs, 1u) << "no second panel was started";
    DestroyWindow(front);
}

TEST_F(ControlPanelTest, APanelThatDoesNotRunIsStartedByItsFullPathAndShown) {
    {
        veska::test::ClockPump pump; // the driver waits for the new panel's window on the machine clock
        EXPECT_EQ(driver_->controlPanel(), ASE_OK);
    }
    HWND panel = panelWindow();
    ASSERT_NE(panel, nullptr) << "the started panel's window was waited for";
    EXPECT_EQ(waitForPanelSaying(), std::vector<std::string>{"panel show 0 0x203\n"});
    EXPECT_EQ(sim::program::live().programs, 1u);
}

TEST_F(ControlPanelTest, WithoutAPanelProgramTheCallStillAnswersOk) {
    fs::remove(folder_ + "/libaudiopanel.so");
    EXPECT_EQ(driver_->controlPanel(), ASE_OK) << "answers at once: nothing was started to wait for";
    EXPECT_EQ(sim::program::live().programs, 0u);
    EXPECT_EQ(panelWindow(), nullptr);
}

} // namespace
} // namespace asiotest

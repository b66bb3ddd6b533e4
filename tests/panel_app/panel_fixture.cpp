/*
 * Runs the panel as a separate simulated process and lets the test thread act as both its user and
 * its clock. Where a helper waits, it steps simulated time by 1 ms if the panel is blocked on
 * time, and otherwise sleeps 50 real microseconds and looks again. Input goes in through posted
 * messages or act(), and results come back from the desktop, the registry, the device's write
 * record and the driver's own structures. The started processes are kept in one list, whose first
 * entry is the default target of the helpers.
 */
#include "tests/panel_app/panel_fixture.h"

#include "common/panel_window.h"
#include "devicelink/driver_link.h"
#include "platform/sim/clock.h"
#include "platform/sim/desktop.h"
#include "platform/sim/desktop_pixels.h"
#include "platform/sim/process.h"
#include "platform/sim/program.h"
#include "platform/sim/registry.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace paneltest {

const std::string kPanelKey = PANEL_TEST_USER_KEY "\\Software\\ORVANTIS\\VESKA-2\\v10";

namespace {

// Real time, because simulated time moves on only when a loop steps it; a stuck panel thus ends
// the wait instead of holding the test for good.
constexpr auto kSettleLimit = std::chrono::seconds(20);

bool QueuesIdle(PEPROCESS panel) {
    return sim::desktop::waitIdle(panel, 0);
}

} // namespace

void PanelTest::SetUp() {
    ShellTest::SetUp();
    sim::desktop::setScreenSize(1920, 1080);
}

// Panels are closed while the simulated machine still exists, since their shutdown may need its
// clock and driver.
void PanelTest::TearDown() {
    closeAllPanels();
    ShellTest::TearDown();
}

void PanelTest::closeAllPanels() {
    for (PEPROCESS p : panels_)
        if (!sim::program::exitCode(p).has_value())
            closePanel(p);
}

PEPROCESS PanelTest::startPanel(const std::string& arguments) {
    PEPROCESS p = sim::program::start("audiopanel.exe", arguments);
    EXPECT_NE(p, nullptr);
    if (p == nullptr)
        return nullptr;
    // Entries stay after their program ends, so panel() still answers the first process and a test
    // can read its exit code.
    panels_.push_back(p);
    // Until the program has its window (or ended, handing over to a running panel).
    const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
    while (!sim::program::exitCode(p).has_value() && sim::desktop::find(PANEL_WINDOW_CLASS_A, p) == nullptr &&
           std::chrono::steady_clock::now() < deadline) {
        if (waitsForTime(p))
            sim::clock::advance(1);
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // If the loop above ran out of time, settle() waits up to its own limit and reports the
    // failure; an ended program has nothing left to settle.
    if (!sim::program::exitCode(p).has_value())
        settle(p);
    return p;
}

void PanelTest::closePanel(PEPROCESS panel) {
    HWND window = sim::desktop::find(PANEL_WINDOW_CLASS_A, panel);
    if (window != nullptr)
        PostMessageW(window, WM_CLOSE, 0, 0);
    // The clock has to keep moving here too, because a closing panel may still pause between
    // register writes. With no window found, nothing is posted and this just waits for the exit.
    const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
    while (!sim::program::exitCode(panel).has_value() && std::chrono::steady_clock::now() < deadline) {
        if (waitsForTime(panel))
            sim::clock::advance(1);
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    EXPECT_TRUE(sim::program::waitForExit(panel)) << "the panel did not end";
}

HWND PanelTest::mainWindow(PEPROCESS panel) const {
    return sim::desktop::find(PANEL_WINDOW_CLASS_A, pick(panel));
}

// The second look at the queues guards against a change between the calls. If the panel is busy at
// the first look and then finishes and blocks for messages, idle() is true, and without the last
// check the clock would move although nothing waits for it.
bool PanelTest::waitsForTime(PEPROCESS panel) {
    // Blocked, but not (only) for messages: a pause or a timed wait that the clock must end.
    return !QueuesIdle(panel) && sim::process::idle(panel) && !QueuesIdle(panel);
}

void PanelTest::settle(PEPROCESS panel) {
    PEPROCESS p = pick(panel);
    const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        // The queues are checked again because a thread may post a message after the first look
        // and then block; the first two checks alone would call that panel idle.
        if (QueuesIdle(p) && sim::process::idle(p) && QueuesIdle(p))
            return;
        if (waitsForTime(p))
            sim::clock::advance(1);
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ADD_FAILURE() << "the panel did not become idle";
}

bool PanelTest::act(const std::function<bool()>& input, PEPROCESS panel) {
    PEPROCESS p = pick(panel);
    std::atomic<bool> done{false};
    bool result = false;
    // The input call blocks until the panel has handled it, and the panel may be in a pause that
    // ends only with the clock. It therefore gets its own thread while this one moves time; on a
    // single thread both would wait forever. The input must return eventually, as the loop below
    // has no time limit.
    std::thread user([&] {
        result = input();
        done = true;
    });
    while (!done) {
        if (waitsForTime(p))
            sim::clock::advance(1);
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    user.join();
    settle(p);
    return result;
}

void PanelTest::advance(std::uint64_t ms, PEPROCESS panel) {
    PEPROCESS p = pick(panel);
    // The end is fixed before the first settle(), so time spent there counts. From 1000 with ms =
    // 20 the end is 1020; if settling takes 5 ms, 15 remain. Single steps let the panel handle
    // each timer before the next falls due, though a pause in the last step can carry the clock
    // past the end.
    const std::uint64_t until = sim::clock::nowMs() + ms;
    settle(p);
    while (sim::clock::nowMs() < until) {
        sim::clock::advance(1);
        settle(p);
    }
}

void PanelTest::post(UINT message, WPARAM wParam, LPARAM lParam, PEPROCESS panel) {
    PostMessageW(mainWindow(panel), message, wParam, lParam);
    settle(panel);
}

std::vector<HWND> PanelTest::controls(const std::string& className, PEPROCESS panel) const {
    // sim::desktop lists children front to back, which is the reverse of their creation.
    std::vector<HWND> found;
    HWND main = mainWindow(panel);
    for (const sim::desktop::Window& w : sim::desktop::windows())
        if (w.parent == main && w.className == className)
            found.insert(found.begin(), w.handle);
    return found;
}

// Matches are put in creation order as in controls(), so nth 0 is the oldest. An nth past the last
// match gives null; it must not be negative.
HWND PanelTest::control(std::int64_t id, int nth, PEPROCESS panel) const {
    std::vector<HWND> found;
    HWND main = mainWindow(panel);
    for (const sim::desktop::Window& w : sim::desktop::windows())
        if (w.parent == main && w.id == id)
            found.insert(found.begin(), w.handle);
    return nth < static_cast<int>(found.size()) ? found[nth] : nullptr;
}

// A window that no longer exists counts as not shown.
bool PanelTest::shown(HWND window) const {
    const std::optional<sim::desktop::Window> w = sim::desktop::window(window);
    return w.has_value() && w->shown;
}

std::string PanelTest::text(HWND window) const {
    const std::optional<sim::desktop::Window> w = sim::desktop::window(window);
    return w.has_value() ? w->text : std::string();
}

// The port indexes registerWritesSeen_, so it must be 0 to 4.
void PanelTest::plug(unsigned port) {
    ShellTest::plug(port);
    registerWritesSeen_[port] = 0; // a device plugged anew has written nothing yet
}

std::vector<RegisterWrite> PanelTest::takeRegisterWrites(unsigned port) {
    const std::vector<vdev::HidRegisterWrite> all = device(port).hidWrites();
    std::vector<RegisterWrite> fresh;
    // The device's record keeps growing, so the stored count marks where the last call stopped:
    // with 4 seen and 7 recorded, entries 4 to 6 are returned and the mark becomes 7.
    for (std::size_t i = registerWritesSeen_[port]; i < all.size(); ++i)
        fresh.emplace_back(all[i].reg, all[i].value);
    registerWritesSeen_[port] = all.size();
    return fresh;
}

DeviceStatusBlock* PanelTest::status(unsigned port) {
    UsbFdoExtension* ext = Ext(port);
    return ext != nullptr && ext->deviceCore != nullptr ? ext->deviceCore->statusBlock : nullptr;
}

// Answers an all-zero configuration, without failing the test, when no link can be opened.
DeviceConfig PanelTest::driverConfig() {
    DeviceConfig config{};
    PEPROCESS client = sim::process::create("config reader");
    sim::process::runInProcess(client, [&] {
        CDriverLink link;
        link.reset();
        if (link.open() > 0) {
            link.select(0);
            // The request reads into the process's own memory.
            DeviceConfig local{};
            EXPECT_TRUE(link.readConfig(&local));
            config = local;
        }
        link.closeAll();
    });
    sim::process::exitProcess(client);
    return config;
}

void PanelTest::storeSettings(const PanelSettings& settings, const std::string& name) {
    std::vector<std::uint8_t> bytes(sizeof settings);
    std::memcpy(bytes.data(), &settings, sizeof settings);
    sim::registry::setBinary(kPanelKey, name, bytes);
}

// A value of another type or size counts as absent, so the copy below always fills the whole
// structure.
std::optional<PanelSettings> PanelTest::storedSettings(const std::string& name) {
    const std::optional<sim::registry::Value> v = sim::registry::getValue(kPanelKey, name);
    if (!v.has_value() || v->type != REG_BINARY || v->data.size() != sizeof(PanelSettings))
        return std::nullopt;
    PanelSettings s;
    std::memcpy(&s, v->data.data(), sizeof s);
    return s;
}

// Checks nothing, so a test can also store values that the readers here reject, such as three
// bytes for a number.
void PanelTest::storeValue(const std::string& name, std::uint32_t type,
                           const std::vector<std::uint8_t>& data) {
    sim::registry::setValue(kPanelKey, name, sim::registry::Value{type, data});
}

std::optional<std::int32_t> PanelTest::storedInt(const std::string& name) {
    const std::optional<sim::registry::Value> v = sim::registry::getValue(kPanelKey, name);
    // The number is expected as four raw bytes; the same number stored as REG_DWORD counts as
    // absent.
    if (!v.has_value() || v->type != REG_BINARY || v->data.size() != 4)
        return std::nullopt;
    std::int32_t value;
    std::memcpy(&value, v->data.data(), 4);
    return value;
}

std::string PanelTest::screenshot(const std::string& name, PEPROCESS panel) {
    const std::filesystem::path folder = std::filesystem::path(PANEL_TEST_OUTPUT_DIR);
    std::filesystem::create_directories(folder);
    const std::string path = (folder / (name + ".png")).string();
    std::string error;
    // A failed write is reported but does not stop the test, and the path is returned either way.
    EXPECT_TRUE(sim::desktop::writeWindowPng(mainWindow(panel), path, &error)) << error;
    return path;
}

} // namespace paneltest

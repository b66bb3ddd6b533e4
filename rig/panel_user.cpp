/*
 * Drives the panel program through its windows and compares what it shows with the driver's buffer
 * size and the device's registers. runPanelSession starts the process and hands it to a PanelUser;
 * clicks, drags and menu choices go through act, which delivers the input on a second thread while
 * the calling thread moves machine time. act ends by settling the panel, so the read that follows
 * sees the finished state. Findings go to the RunReport as lines, problems and files, and a failed
 * check is recorded without ending the session.
 */
#include "rig/panel_user.h"

#include "common/hid_report.h"
#include "common/panel_window.h"
#include "panel/app/panel_ids.h"
#include "platform/sim/desktop.h"
#include "platform/sim/desktop_pixels.h"
#include "platform/sim/desktop_shell.h"
#include "platform/sim/process.h"
#include "platform/sim/program.h"
#include "platform/win32/windows.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <thread>

namespace rig {
namespace {

constexpr auto kPanelWaitLimit = std::chrono::seconds(20); // real time for the panel to answer
// The Latency menu's items, ID_LATENCY_32 .. ID_LATENCY_1024, in order.
constexpr std::uint32_t kLatencySizes[] = {32, 64, 128, 256, 512, 1024};
// The menu ids must be consecutive and match the table one to one, because sizes are looked up as
// kLatencySizes[id - ID_LATENCY_32]; ID_LATENCY_128, for example, is index 2.
static_assert(std::size_t{ID_LATENCY_1024 - ID_LATENCY_32 + 1} == std::size(kLatencySizes));
constexpr std::uint32_t kRateItems[][2] = {
    {44100, ID_SAMPLERATE_44100}, {48000, ID_SAMPLERATE_48000}, {96000, ID_SAMPLERATE_96000}};
constexpr POINT kThumbsTop{14, 8}; // both thumbs of a fader at the top of its travel
constexpr POINT kFaderTarget{14, 60};

// Only the thread that calls these methods moves the clock. The window is looked up afresh on each
// call, so the object can be made before the panel has created it.
class PanelUser {
public:
    PanelUser(MachineTime& time, PEPROCESS panel) : time_(time), panel_(panel) {}

    // Whether the panel's threads are blocked and only machine time can move them on.
    bool waitsForTime() const {
        // The three checks are not one atomic look: the panel may wake between them. Asking
        // waitIdle again after the idle check rules out a panel that ran out of work in between,
        // for which the clock need not move.
        return !sim::desktop::waitIdle(panel_, 0) && sim::process::idle(panel_) &&
               !sim::desktop::waitIdle(panel_, 0);
    }
    // Until the panel waits for messages with nothing due, the clock moving while it waits for time.
    bool settle() {
        // The limit is in real time, so a panel that never settles ends the wait even while
        // machine time stands still.
        const auto deadline = std::chrono::steady_clock::now() + kPanelWaitLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (sim::program::exitCode(panel_).has_value())
                return false;
            if (sim::desktop::waitIdle(panel_, 0) && sim::process::idle(panel_) &&
                sim::desktop::waitIdle(panel_, 0))
                return true;
            moveOn();
        }
        return false;
    }
    // A user's input (which waits for the panel to take it), the clock moving for the panel meanwhile.
    bool act(const std::function<bool()>& input) {
        // The input blocks until the panel takes it, and the panel may first need machine time to
        // pass, so doing both on one thread could wait forever. result needs no atomic: it is
        // written before done is set and read after the join.
        std::atomic<bool> done{false};
        bool result = false;
        std::thread user([&] {
            result = input();
            done = true;
        });
        while (!done)
            moveOn();
        user.join();
        // settle comes first so that it runs even when the input failed; an input that succeeded
        // still answers false if the panel has ended or does not settle.
        return settle() && result;
    }
    // Machine time passing: the panel's timers run.
    void advance(std::uint64_t ms) {
        // Settling before each step lets the panel finish the work of one millisecond before the
        // next begins. settle may move the clock itself, so more than ms can pass; the loop ends
        // early once the panel has exited.
        for (std::uint64_t i = 0; i < ms && settle(); ++i)
            if (!time_.realtime())
                time_.stepTo(time_.now() + 1);
    }
    HWND window() const { return sim::desktop::find(PANEL_WINDOW_CLASS_A, panel_); }
    HWND control(std::int64_t id) const {
        // Ids are matched only among direct children of the main window, since another window may
        // use the same id.
        for (const sim::desktop::Window& w : sim::desktop::windows())
            if (w.parent == window() && w.id == id)
                return w.handle;
        return nullptr;
    }
    bool shown() const {
        const std::optional<sim::desktop::Window> w = sim::desktop::window(window());
        return w.has_value() && w->shown;
    }

private:
    // One turn of a waiting loop: a single machine millisecond when only that can help the panel,
    // otherwise a short real sleep that lets its threads run. Callers check their condition again
    // after each turn.
    void moveOn() {
        if (!time_.realtime() && waitsForTime())
            time_.stepTo(time_.now() + 1);
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }

    MachineTime& time_;
    PEPROCESS panel_;
};

std::string Hex(std::optional<std::uint8_t> v) {
    if (!v.has_value())
        return "--";
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", *v);
    return text;
}

// Strip 0's registers as the device holds them.
std::string Strip0Registers(const vdev::VeskaDevice& device) {
    return "registers 0x07 = " + Hex(device.hidRegister(HID_REG_STRIP0_LEFT)) +
           ", 0x09 = " + Hex(device.hidRegister(HID_REG_STRIP0_RIGHT));
}

// The scroll bar answers both thumbs in one value, left in the low word and right in the high
// word. The SHORT casts bring the sign back: 0xFFF6FFEC gives left -20 and right -10.
std::pair<int, int> FaderPositions(HWND fader) {
    const auto packed = static_cast<ULONG>(SendMessageW(fader, SBM_GETPOS, 0, 0));
    return {static_cast<SHORT>(packed & 0xFFFF), static_cast<SHORT>(packed >> 16)};
}

// The buffer size the Latency menu checks (the driver's answer to the panel's query), 0 for none.
std::uint32_t CheckedLatency(HWND window) {
    for (std::uint32_t id = ID_LATENCY_32; id <= ID_LATENCY_1024; ++id) {
        const std::optional<sim::desktop::MenuItem> item = sim::desktop::menuBarItem(window, id);
        if (item.has_value() && item->checked)
            return kLatencySizes[id - ID_LATENCY_32];
    }
    return 0;
}

// asio-host --control-panel until it has ended; whether it answered ASE_OK.
bool AsioHostOpensThePanel(MachineTime& time, PanelUser& user, const std::string& reportPath) {
    PEPROCESS host = sim::program::start("asio-host", "--control-panel --report " + reportPath);
    if (host == nullptr)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + kPanelWaitLimit;
    // The clock moves only while the host itself waits for time. Polling with a zero timeout keeps
    // this thread free to move it; a blocking wait here would stop the time the host may need.
    while (!sim::program::waitForExit(host, 0) && std::chrono::steady_clock::now() < deadline) {
        if (!time.realtime() && sim::process::idle(host))
            time.stepTo(time.now() + 1);
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const bool ok = sim::program::waitForExit(host) && sim::program::exitCode(host) == 0;
    sim::program::forget(host);
    // The panel is settled whatever the host answered, so the caller can read the window's state
    // either way.
    return user.settle() && ok;
}

} // namespace

void runPanelSession(MachineTime& time, PluggedDevice& device, const std::string& picturePath,
                     const std::string& hostReportPath, bool withAsioHost, RunReport* report) {
    auto line = [report](const std::string& text) { report->panel.push_back(text); };
    auto problem = [report](const std::string& text) { report->problems.push_back("panel: " + text); };
    PEPROCESS panel = sim::program::start(PANEL_PROGRAM_FILE, "/default");
    if (panel == nullptr) {
        problem("audiopanel.exe did not start");
        return;
    }
    PanelUser user(time, panel);
    const auto started = std::chrono::steady_clock::now();
    // settle can succeed before the main window exists, so the loop asks again until the window
    // appears, the panel exits or the limit passes.
    while (user.window() == nullptr && !sim::program::exitCode(panel).has_value() &&
           std::chrono::steady_clock::now() < started + kPanelWaitLimit)
        user.settle();
    HWND main = user.window();
    if (main == nullptr || !user.settle()) {
        problem("no main window");
        // This path still runs on to the wait and forget at the end, which both branches share.
        sim::process::exitProcess(panel);
    } else {
        line("\"" + sim::desktop::window(main)->text +
             "\", factory settings sent: " + Strip0Registers(*device.model));
        user.act([&] { return sim::desktop::clickTrayIcon(main, kTrayIconId); });
        line(std::string("tray icon clicked: the window is ") + (user.shown() ? "shown" : "still hidden"));
        if (!user.shown())
            problem("a click on the tray icon did not show the window");

        user.advance(20); // the check marks follow the driver's size
        const std::uint32_t before = CheckedLatency(main);
        user.act([&] { return sim::desktop::chooseMenuItem(main, ID_LATENCY_128); });
        user.advance(20);
        const std::uint32_t after = CheckedLatency(main);
        line("Latency \" 128 Samples\" chosen: checked " + std::to_string(before) + " -> " +
             std::to_string(after) + " (the driver's buffer size)");
        if (after != 128)
            problem("the driver did not take buffer size 128 from the menu");

        HWND fader = user.control(IDC_STRIP_FADER);
        user.act([&] { return sim::desktop::drag(fader, kThumbsTop, kFaderTarget); });
        const auto [left, right] = FaderPositions(fader);
        line("strip 0 fader dragged to " + std::to_string(left) + "/" + std::to_string(right) + ": " +
             Strip0Registers(*device.model));
        const std::optional<std::uint8_t> level = device.model->hidRegister(HID_REG_STRIP0_LEFT);
        // The register holds the fader position plus 127: a thumb at -20 must read 107 (0x6B). A
        // register without a value compares unequal and so is reported too.
        if (level != static_cast<std::uint8_t>(left + 127))
            problem("register 0x07 does not hold the fader's level");

        HWND mute = user.control(IDC_STRIP_MUTE);
        user.act([&] { return sim::desktop::click(mute, 5, 5); });
        const std::string muted = Strip0Registers(*device.model);
        user.act([&] { return sim::desktop::click(mute, 5, 5); });
        line("strip 0 muted: " + muted + "; unmuted: " + Strip0Registers(*device.model));
        // level was read after the drag and before the first click, so this checks that the second
        // click restores the dragged level.
        if (device.model->hidRegister(HID_REG_STRIP0_LEFT) != level)
            problem("unmuting did not bring strip 0's level back");

        // The panel started with its factory settings: the user chooses the configuration the run had
        // back from the menus, so that the driver keeps (and stores) what it was given before.
        std::string chosen;
        // The rate is compared first, so only the matching item is clicked. A rate outside the
        // table chooses nothing and is left out of the reported text.
        for (const auto& [rate, item] : kRateItems)
            if (rate == report->rate &&
                user.act([&, item = item] { return sim::desktop::chooseMenuItem(main, item); }))
                chosen += std::to_string(rate) + " Hz";
        for (std::uint32_t id = ID_LATENCY_32; id <= ID_LATENCY_1024; ++id)
            if (kLatencySizes[id - ID_LATENCY_32] == report->bufferSize &&
                user.act([&] { return sim::desktop::chooseMenuItem(main, id); }))
                chosen += ", " + std::to_string(report->bufferSize) + " samples";
        // The range check keeps the computed id within the items for 2 to 5 buffers; a count of 3
        // gives ID_BUFFERNUMBER_2 + 1.
        if (report->bufferCount >= 2 && report->bufferCount <= 5 && user.act([&] {
                return sim::desktop::chooseMenuItem(main, ID_BUFFERNUMBER_2 + report->bufferCount - 2);
            }))
            chosen += ", " + std::to_string(report->bufferCount) + " buffers";
        user.advance(20);
        line("the run's configuration chosen back: " + chosen + "; checked " +
             std::to_string(CheckedLatency(main)));
        // A size the menu does not offer ends up here: nothing was chosen for it, so the check
        // mark cannot match.
        if (CheckedLatency(main) != report->bufferSize)
            problem("the run's buffer size could not be chosen back");

        // The picture is taken before the next step hides the window.
        std::string error;
        if (sim::desktop::writeWindowPng(main, picturePath, &error))
            report->files.push_back(picturePath);
        else
            problem("cannot write " + picturePath + ": " + error);

        if (withAsioHost) {
            // Hiding the window first makes the later shown() check meaningful: it must be the
            // host's call that brings it back.
            user.act([&] { return sim::desktop::chooseMenuItem(main, ID_FILE_CLOSEWINDOW); });
            const bool answered = AsioHostOpensThePanel(time, user, hostReportPath);
            line(std::string("hidden, then the ASIO host's controlPanel: the window is ") +
                 (user.shown() ? "shown" : "still hidden") +
                 (sim::desktop::foreground() == main ? " and in front" : ""));
            if (!answered || !user.shown())
                problem("the ASIO host's controlPanel did not bring the panel up");
        }
        // The message is posted, not sent, so this returns at once; the loop below then keeps
        // machine time moving while the panel shuts down.
        PostMessageW(main, WM_CLOSE, 0, 0);
        const auto closing = std::chrono::steady_clock::now();
        while (!sim::program::exitCode(panel).has_value() &&
               std::chrono::steady_clock::now() < closing + kPanelWaitLimit)
            user.settle();
    }
    if (!sim::program::waitForExit(panel) || sim::program::exitCode(panel) != 0)
        problem("the panel did not end when closed");
    // The process is forgotten last because its exit code is read just above.
    sim::program::forget(panel);
}

} // namespace rig

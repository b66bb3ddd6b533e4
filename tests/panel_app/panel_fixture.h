// The fixture of the panel's tests: the machine of usbdriver's shell tests (Plug and Play serves
// usbdriver for a plugged VESKA-2, the HID class for its HID interface), the panel program started as a
// user starts it (audiopanel.exe in a process of its own), and the user's view of it through
// sim::desktop: its windows, clicks and drags, its pictures.
//
// Time: the machine runs on the test clock. The panel pauses 5 ms after every register write, so the
// fixture moves the clock on whenever the panel's threads wait only for time; every helper returns once
// the panel is idle (waiting for messages with nothing due).
#pragma once

#include "tests/usbdriver_shell/shell_fixture.h"

#include "common/device_config.h"
#include "common/device_status.h"
#include "common/panel_window.h"
#include "panel/app/panel_settings.h"
#include "platform/win32/windows.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace paneltest {

// The panel's registry key as sim::registry names it.
extern const std::string kPanelKey;

using RegisterWrite = std::pair<std::uint8_t, std::uint8_t>; // register, value

class PanelTest : public shelltest::ShellTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts audiopanel.exe with the arguments and waits until it is idle with its main window, or has
    // ended (a second start); answers its process.
    PEPROCESS startPanel(const std::string& arguments = "");
    // Posts WM_CLOSE to the panel's main window and waits until the program has ended.
    void closePanel(PEPROCESS panel);
    // Closes every panel still running (TearDown does it too).
    void closeAllPanels();
    // The first panel started (the one the helpers below use by default).
    PEPROCESS panel() const { return panels_.empty() ? nullptr : panels_.front(); }
    HWND mainWindow(PEPROCESS panel = nullptr) const;

    // Waits until the panel is idle, moving the clock on while it waits for time.
    void settle(PEPROCESS panel = nullptr);
    // Runs a sim::desktop input call (which waits for the panel to handle it) while moving the clock on
    // for the panel's pauses; then settles. Answers the call's result.
    bool act(const std::function<bool()>& input, PEPROCESS panel = nullptr);
    // Moves the clock on by ms, the panel's timers firing on the way.
    void advance(std::uint64_t ms, PEPROCESS panel = nullptr);
    // Posts a message to the main window and settles.
    void post(UINT message, WPARAM wParam, LPARAM lParam, PEPROCESS panel = nullptr);

    // The main window's children of the class, in creation order.
    std::vector<HWND> controls(const std::string& className, PEPROCESS panel = nullptr) const;
    // The child with the identifier (the nth when several share it).
    HWND control(std::int64_t id, int nth = 0, PEPROCESS panel = nullptr) const;
    bool shown(HWND window) const;
    std::string text(HWND window) const;

    // Plugs a VESKA-2 into the port (hides ShellTest's, to start its register record anew).
    void plug(unsigned port = 1);
    // The device's register writes since the last call (or its plugging), in order.
    std::vector<RegisterWrite> takeRegisterWrites(unsigned port = 1);
    // usbdriver's status block (the kernel's copy, which the panel's view shows).
    DeviceStatusBlock* status(unsigned port = 1);
    // The configuration usbdriver holds (request 3/1 from a process of the test's own).
    DeviceConfig driverConfig();

    // The panel's stored values.
    static void storeSettings(const PanelSettings& settings, const std::string& name = "Mixer");
    static std::optional<PanelSettings> storedSettings(const std::string& name = "Mixer");
    static void storeValue(const std::string& name, std::uint32_t type,
                           const std::vector<std::uint8_t>& data);
    static std::optional<std::int32_t> storedInt(const std::string& name);

    // Writes the main window's picture (frame, menu bar and client area with the strips) to
    // <output folder>/<name>.png and answers the path.
    std::string screenshot(const std::string& name, PEPROCESS panel = nullptr);

private:
    PEPROCESS pick(PEPROCESS panel) const { return panel != nullptr ? panel : this->panel(); }
    // Whether the panel's threads are blocked and only machine time can move them on.
    static bool waitsForTime(PEPROCESS panel);

    std::vector<PEPROCESS> panels_;
    std::size_t registerWritesSeen_[5] = {}; // by port, of the device plugged there
};

} // namespace paneltest

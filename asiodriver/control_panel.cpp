// AsioDirectSound::controlPanel: brings the control panel up, starting it first when it does not run.
//
// A running panel is found by its window class among the top-level windows (hidden ones too). It is
// asked to show itself with its own show message, as a second start of the panel asks it, and brought
// to the foreground. A panel that does not run is started by the full path of its program beside this
// driver's image (never by a name the search path resolves), and its window is then looked for for a
// bounded time, since a program just started has not made its window yet. The host gets ASE_OK in
// every case: the panel is an aid, and its absence changes nothing for streaming.
#include "asiodriver/asio_direct_sound.h"

#include "common/panel_window.h"
#include "platform/com/kit_module.h"

#include <string>

namespace {

constexpr DWORD kPanelPollMs = 50;        // between looks for a just-started panel's window
constexpr DWORD kPanelStartWaitMs = 2000; // how long a just-started panel has to make it

HWND FindPanel() {
    return FindWindowExA(nullptr, nullptr, PANEL_WINDOW_CLASS_A, nullptr);
}

// The panel program's full path: the folder of this driver's image, then the program file; "" when
// the image's own path cannot be had.
std::string PanelProgram() {
    char image[1024];
    const DWORD length = GetModuleFileNameA(comkit::ModuleInstance(), image, sizeof image);
    if (length == 0 || length >= sizeof image)
        return {};
    std::string path(image, length);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return path.substr(0, slash + 1) + PANEL_PROGRAM_FILE;
}

// Starts the panel and waits for its window; null when it did not start or made no window in time.
HWND StartPanel() {
    const std::string program = PanelProgram();
    if (program.empty())
        return nullptr;
    const auto started = reinterpret_cast<std::intptr_t>(
        ShellExecuteA(nullptr, nullptr, program.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (started <= 32)
        return nullptr;
    HWND panel = FindPanel();
    for (DWORD waited = 0; panel == nullptr && waited < kPanelStartWaitMs; waited += kPanelPollMs) {
        Sleep(kPanelPollMs);
        panel = FindPanel();
    }
    return panel;
}

} // namespace

ASIOError AsioDirectSound::controlPanel() {
    HWND panel = FindPanel();
    if (panel == nullptr)
        panel = StartPanel();
    if (panel != nullptr) {
        PostMessageA(panel, WM_PANEL_SHOW, PANEL_SHOW_WPARAM, PANEL_SHOW_LPARAM);
        SetForegroundWindow(panel);
    }
    return ASE_OK;
}

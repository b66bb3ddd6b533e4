// audiopanel's entry: one PanelApp per start. A start while a panel runs hands over to it (shows its
// window) and ends; otherwise the panel creates its hidden main window and runs its message loop until
// the window is destroyed.
#include "panel/app/controller_discovery.h"
#include "panel/app/main_window.h"
#include "panel/app/panel_ids.h"
#include "panel/controls/control_library.h"
#include "panel/controls/wnd_base.h"

namespace {

// Whether the command line is the program and exactly "/default".
bool AsksFactoryDefaults() {
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    const bool asked = arguments != nullptr && count == 2 && lstrcmpW(arguments[1], u"/default") == 0;
    LocalFree(arguments);
    return asked;
}

void SetTitles(PanelApp& app) {
    WCHAR version[kPanelTextUnits] = {};
    std::uint32_t vendorId = 0, productId = 0;
    if (findControllerDriver(version, &vendorId, &productId)) {
        copyPanelText(app.trayTip, version);
        copyPanelText(app.windowTitle, version);
    } else {
        LoadStringW(app.instance, IDS_DEFAULT_TITLE, app.trayTip, kPanelTextUnits);
        LoadStringW(app.instance, IDS_DEFAULT_TITLE, app.windowTitle, kPanelTextUnits);
    }
    LoadStringW(app.instance, IDS_CLASS_NAME, app.className, kPanelTextUnits);
}

int RunMessageLoop() {
    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return static_cast<int>(message.wParam);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR,
                                                               int show) {
    PanelApp app;
    app.useFactoryDefaults = AsksFactoryDefaults() ? 1 : 0;
    app.instance = instance;
    SetTitles(app);

    if (HWND running = FindWindowW(app.className, nullptr); running != nullptr) {
        SetForegroundWindow(running);
        PostMessageW(running, WM_PANEL_SHOW, PANEL_SHOW_WPARAM, PANEL_SHOW_LPARAM);
        return 0;
    }

    initCustomControls(instance);
    registerWndBaseClass(instance);
    registerMainClass(app);
    // The resources hold no accelerator table (IDR_ACCELERATORS): the loop translates no keys.
    const int exitCode = createMainWindow(app, show) ? RunMessageLoop() : 0;
    exitCustomControls();
    unregisterWndBaseClass(instance);
    return exitCode;
}

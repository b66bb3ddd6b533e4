/*
 * Runs the panel's main window from class registration to teardown. WM_NCCREATE stores the
 * PanelApp pointer that mainWndProc looks up for each message; WM_CREATE fills the tray record,
 * sizes the window from its background picture and lets PanelINIT connect the central state.
 * createMainWindow starts the driver event threads after creation has returned, and teardown stops
 * them before that state is deleted. Without a device the window still exists, under a "Disable"
 * title. The menu and the caption's close button only save the position and hide; teardown runs on
 * WM_DESTROY or a confirmed session end.
 */
#include "panel/app/main_window.h"

#include "common/control_interface.h"
#include "panel/app/controller_discovery.h"
#include "panel/app/device_change.h"
#include "panel/app/device_events.h"
#include "panel/app/panel_commands.h"
#include "panel/app/panel_ids.h"
#include "panel/app/panel_state.h"
#include "panel/app/settings_store.h"
#include "panel/controls/bitmap_cache.h"
#include "panel/controls/control_library.h"

namespace {

// Without WS_THICKFRAME the user cannot resize the window away from the picture's size, and
// without WS_VISIBLE it is created hidden.
constexpr DWORD kMainWindowStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU; // 0x80C80000

void AddTrayIcon(PanelApp& app) {
    Shell_NotifyIconW(NIM_ADD, &app.trayIcon);
}

// The window's size for a client area of the background's size, and its stored or centred place.
void PlaceWindow(PanelApp& app, HWND window) {
    // The frame is added to the bitmap's size: with a 1-pixel border and a 3-pixel dialog frame, a
    // 600-pixel picture gives 600 + 2 + 12 + 3 = 617. The stored position is looked up with the
    // bare bitmap size, not this outer one.
    BITMAP b{};
    GetObjectW(app.background, sizeof b, &b);
    const int width = b.bmWidth + 2 * GetSystemMetrics(SM_CXBORDER) + 12 + GetSystemMetrics(SM_CXDLGFRAME);
    const int height = b.bmHeight + 2 * GetSystemMetrics(SM_CYBORDER) + 12 + GetSystemMetrics(SM_CYDLGFRAME) +
                       GetSystemMetrics(SM_CYCAPTION) + GetSystemMetrics(SM_CYMENU);
    const POINT at = storedWindowPosition(app.instance, b.bmWidth, b.bmHeight);
    MoveWindow(window, at.x, at.y, width, height, FALSE);
}

// The background must be loaded before PlaceWindow, which measures it. Both timers start whether
// or not PanelINIT found a device.
void onPanelCreate(PanelApp& app, HWND window) {
    app.mainWnd = window;
    registerPanelDeviceNotification(app, window, GUID_DEVINTERFACE_CONTROL);
    app.background = loadBitmapCached(app.instance, kBackgroundBitmap);
    setControlBackground(app.background);
    PlaceWindow(app, window);
    PanelINIT(app, window);
    SetTimer(window, IDT_MENU_REFRESH, kMenuRefreshMs, nullptr);
    SetTimer(window, IDT_STATUS_POLL, kStatusPollMs, nullptr);
}

// Deletes the central state without saving anything.
void releasePanelState(PanelApp& app) {
    // Deleting null does nothing, so this may run when the state is already gone. Clearing both
    // fields lets later messages see that no state and no device remain.
    delete app.panelState;
    app.panelState = nullptr;
    app.deviceOpen = 0;
}

// Only a connected panel saves its window position here. Both branches stop the event threads
// before the state is deleted, and the notification and tray icon are removed either way.
void onPanelDestroy(PanelApp& app, HWND window) {
    if (app.deviceOpen != 0) {
        destroyPanelState(app, window);
    } else {
        stopDriverEventThreads(app);
        releasePanelState(app); // not connected: nothing to save, but nothing left behind either
    }
    unregisterPanelDeviceNotification(app);
    Shell_NotifyIconW(NIM_DELETE, &app.trayIcon);
}

void onPanelPaint(PanelApp& app, HWND window) {
    PAINTSTRUCT ps{};
    HDC dc = BeginPaint(window, &ps);
    BITMAP b{};
    if (app.background != nullptr && GetObjectW(app.background, sizeof b, &b) != 0) {
        HDC memory = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(memory, app.background);
        BitBlt(dc, 0, 0, b.bmWidth, b.bmHeight, memory, 0, 0, SRCCOPY);
        // The cached bitmap outlives this paint, so it is taken out of the memory DC before the DC
        // is deleted.
        SelectObject(memory, old);
        DeleteDC(memory);
    }
    // Needed even when no picture was drawn: BeginPaint and EndPaint must pair, and an unvalidated
    // window would keep receiving WM_PAINT.
    EndPaint(window, &ps);
}

void toggleAlwaysOnTop(PanelApp& app, HWND window) {
    app.alwaysOnTop = app.alwaysOnTop != 0 ? 0 : 1;
    SetWindowPos(window, app.alwaysOnTop != 0 ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE);
    CheckMenuItem(GetMenu(window), ID_CONFIG_ALWAYSONTOP,
                  MF_BYCOMMAND | (app.alwaysOnTop != 0 ? MF_CHECKED : MF_UNCHECKED));
}

void showAndActivate(HWND window) {
    ShowWindow(window, SW_SHOWNORMAL);
    SetFocus(window);
    SetActiveWindow(window);
    SetForegroundWindow(window);
}

} // namespace

PanelApp* panelAppOf(HWND window) {
    return reinterpret_cast<PanelApp*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

ATOM registerMainClass(PanelApp& app) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = mainWndProc;
    wc.hInstance = app.instance;
    wc.hIcon = LoadIconW(app.instance, MAKEINTRESOURCEW(IDI_PANEL));
    wc.hIconSm = wc.hIcon;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // A system colour used as a class brush is passed as its index plus one, so that colour 0 is
    // not mistaken for no brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<LONG_PTR>(COLOR_WINDOW + 1));
    wc.lpszMenuName = MAKEINTRESOURCEW(IDR_MAIN_MENU);
    wc.lpszClassName = app.className;
    return RegisterClassExW(&wc);
}

bool createMainWindow(PanelApp& app, int) {
    HWND window =
        CreateWindowExW(0, app.className, app.windowTitle, kMainWindowStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, app.instance, &app);
    if (window == nullptr)
        return false;
    // WM_CREATE has already run inside CreateWindowExW, so app.panelState exists before the
    // threads start.
    app.createdWnd = window;
    startDriverEventThreads(app);
    ShowWindow(window, SW_HIDE);
    UpdateWindow(window);
    return true;
}

void initTrayIcon(PanelApp& app, HWND window) {
    NOTIFYICONDATAW& n = app.trayIcon;
    n = NOTIFYICONDATAW{};
    n.cbSize = sizeof n;
    n.hWnd = window;
    n.uID = kTrayIconId;
    n.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    n.uCallbackMessage = WM_PANEL_TRAY;
    n.hIcon = LoadIconW(app.instance, MAKEINTRESOURCEW(IDI_PANEL));
    // The tooltip field holds 128 units, so the 100-unit limit fits.
    lstrcpynW(n.szTip, app.trayTip, kPanelTextUnits);
    Shell_NotifyIconW(NIM_DELETE, &n);
}

void PanelINIT(PanelApp& app, HWND window) {
    setWheelStep(1);
    // An existing state is reused, so a repeated call only tries to connect again.
    if (app.panelState == nullptr)
        app.panelState = new CPanelState(app, app.instance, window);
    app.deviceOpen = app.panelState->connect(window) ? 1 : 0;
    if (app.deviceOpen == 0) {
        WCHAR disabled[kPanelTextUnits];
        // The suffix goes into a local buffer; app.windowTitle stays unchanged, so repeated
        // failures do not pile up " Disable".
        formatDisabledTitle(disabled, app.windowTitle);
        SetWindowTextW(window, disabled);
        return;
    }
    adoptConnectedDevice(app, window);
    app.panelState->restoreWDMVolume(window, false);
}

void adoptConnectedDevice(PanelApp& app, HWND window) {
    WCHAR version[kPanelTextUnits] = {};
    std::uint32_t vendorId = 0, productId = 0;
    // The title changes only when the driver is found, but reprobeHid runs either way, with ids
    // that start at 0.
    if (findControllerDriver(GUID_DEVINTERFACE_CONTROL, version, &vendorId, &productId))
        copyPanelText(app.windowTitle, version);
    app.panelState->reprobeHid(window, vendorId, productId);
    if (app.panelState->revisionA()) {
        const std::uint32_t revision = 0;
        saveRegBinary(app.instance, u"Revision", &revision, sizeof revision);
    }
    refreshMenuChecks(app, window);
    AddTrayIcon(app);
}

void startDriverEventThreads(PanelApp& app) {
    startInputLostThread(app);
    startDeviceReleaseThread(app);
}

void stopDriverEventThreads(PanelApp& app) {
    stopInputLostThread(app);
    stopDeviceReleaseThread(app);
}

// Leaves deviceOpen at 0, so a WM_DESTROY after a session end takes the unconnected branch and
// does not save the position again.
void destroyPanelState(PanelApp& app, HWND window) {
    stopDriverEventThreads(app); // while the driver link still exists
    saveWindowPosition(app.instance, window);
    releasePanelState(app);
}

const WCHAR* getPanelTitle(const PanelApp& app) {
    return app.windowTitle;
}

LRESULT CALLBACK mainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Falls through to DefWindowProcW after storing the pointer, because WM_NCCREATE must answer
    // TRUE for creation to go on. Messages that arrive earlier find no PanelApp and get default
    // handling.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    PanelApp* found = panelAppOf(window);
    if (found == nullptr)
        return DefWindowProcW(window, message, wParam, lParam);
    PanelApp& app = *found;
    // The number is registered at run time, so it cannot be a case label. The zero test keeps
    // WM_NULL, which is 0, from matching before WM_CREATE has registered it.
    if (app.taskbarCreatedMsg != 0 && message == app.taskbarCreatedMsg) {
        AddTrayIcon(app); // the notification area restarted
        return DefWindowProcW(window, message, wParam, lParam);
    }
    switch (message) {
    case WM_CREATE:
        // Comes first because connecting in onPanelCreate adds the tray icon from this record.
        initTrayIcon(app, window);
        app.taskbarCreatedMsg = RegisterWindowMessageW(u"TaskbarCreated");
        onPanelCreate(app, window);
        return 0;
    case WM_DESTROY:
        // This only marks the queue for quitting; the teardown below finishes before the message
        // loop sees WM_QUIT.
        PostQuitMessage(0);
        onPanelDestroy(app, window);
        return 0;
    case WM_PAINT:
        onPanelPaint(app, window);
        return 0;
    case WM_ENDSESSION:
        // A session end that was cancelled (wParam FALSE) leaves the panel running as it was.
        if (wParam != FALSE && app.panelState != nullptr)
            destroyPanelState(app, window);
        return 0;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case ID_FILE_CLOSEWINDOW:
            ShowWindow(window, SW_HIDE);
            saveWindowPosition(app.instance, window);
            return 0;
        case ID_FILE_EXIT:
            saveWindowPosition(app.instance, window);
            ShowWindow(window, SW_HIDE);
            return 0;
        case ID_CONFIG_ALWAYSONTOP:
            toggleAlwaysOnTop(app, window);
            return 0;
        case ID_CONFIG_NOTHING:
            return 0;
        default:
            return onPanelCommand(app, window, wParam, lParam);
        }
    case WM_SYSCOMMAND:
        // Windows uses the low four bits itself, so 0xF063 must still count as SC_CLOSE (0xF060).
        // Returning 0 keeps DefWindowProcW from sending WM_CLOSE, which would destroy the window.
        if ((wParam & 0xFFF0) != SC_CLOSE)
            break;
        saveWindowPosition(app.instance, window);
        ShowWindow(window, SW_HIDE);
        return 0;
    case WM_TIMER:
        onPanelTimer(app, window, static_cast<UINT_PTR>(wParam));
        return 0;
    case WM_HSCROLL:
        onPanelHScroll(app, window, wParam, reinterpret_cast<HWND>(lParam));
        return 0;
    case WM_VSCROLL:
        onPanelVScroll(app, window, wParam, reinterpret_cast<HWND>(lParam));
        return 0;
    case WM_MOUSEMOVE:
        // Takes the keyboard focus back from a child control, but only while the panel is in
        // front, so hovering does not disturb another program.
        if (GetForegroundWindow() == window)
            SetFocus(window);
        return 0;
    case WM_LBUTTONUP:
        return 0;
    case WM_PANEL_VOLUME_CHANGED:
        return 0;
    case WM_PANEL_TRAY:
        // The icon's callback carries the mouse message in lParam; either button shows the window.
        if (LOWORD(lParam) == WM_LBUTTONDOWN || LOWORD(lParam) == WM_RBUTTONDOWN) {
            ShowWindow(window, SW_SHOWNORMAL);
            SetForegroundWindow(window);
        }
        return 0;
    case WM_PANEL_SHOW:
        showAndActivate(window);
        return 0;
    case WM_DEVICECHANGE:
        return onPanelDeviceChange(app, window, wParam, lParam);
    case WM_POWERBROADCAST:
        return onPanelPowerBroadcast(app, window, wParam);
    case WM_PANEL_DEVICE_RELEASE:
        onDeviceReleaseMessage(app, window, wParam);
        return 0;
    // WM_CLOSE ends up here, and its default handling destroys the window.
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

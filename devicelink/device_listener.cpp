// The device listener (contract in device_listener.h).
#include "devicelink/device_listener.h"

#include "common/device_request.h"
#include "platform/win32/device_notify.h"

#include <map>
#include <mutex>
#include <new>

namespace {

struct ListenerState {
    CDriverLink* link = nullptr;       // the listener's link, made on demand; null between discoveries
    HWND window = nullptr;             // null once destroyed
    UINT_PTR timer = 0;                // 0 when not set
    HDEVNOTIFY notification = nullptr; // the window's registration for the class's interface changes
    CDriverLink* client = nullptr;     // the client slot: the link handed over, one reference held
    DeviceListenerCallback callback = nullptr;
    void* context = nullptr;
};

// One state per process (process ids are never reused). The lock guards the map only; a process's own
// state is used on its listener's thread.
std::mutex g_statesLock;
std::map<DWORD, ListenerState> g_states;

ListenerState& State() {
    std::lock_guard<std::mutex> hold(g_statesLock);
    return g_states[GetCurrentProcessId()];
}

// Empties the client slot: the held link is closed and its reference released; the listener forgets it.
void ReleaseClient(ListenerState& s) {
    CDriverLink* held = s.client;
    if (held == nullptr)
        return;
    s.client = nullptr;
    if (s.link == held)
        s.link = nullptr;
    held->closeAll();
    held->release();
}

// Whether every retained interface still answers the identity request; the selection is kept.
bool AllAnswer(CDriverLink* link) {
    const int selected = link->selectedDevice();
    bool all = link->count != 0;
    for (int device = 0; all && device < link->count; ++device) {
        link->select(device);
        all = link->checkInterface(INTERFACE_VERSION_MAJOR, INTERFACE_VERSION_MINOR) != FALSE;
    }
    link->select(selected);
    return all;
}

// The device check. A removal always rediscovers: an open link would answer its old count, with the
// handle of a device that is gone. An arrival rediscovers only when a retained interface no longer
// answers (a removal was missed); otherwise the client's handles, and what it registered on them, stay.
void CheckDevices(int event) {
    ListenerState& s = State();
    if (s.link == nullptr) {
        s.link = new (std::nothrow) CDriverLink;
        if (s.link == nullptr)
            return;
        s.link->reset();
    }
    CDriverLink* link = s.link;
    bool rediscovered = false;
    if (event == kDeviceRemoval || !AllAnswer(link)) {
        link->closeAll();
        link->open();
        rediscovered = true;
    }
    if (link->open() != 0) {
        if (s.client == nullptr) {
            s.client = link;
            link->retain();
        }
        if (rediscovered) // discovery leaves the selection past the table
            link->select(0);
        if (s.callback == nullptr)
            return;
        s.callback(s.context, link, event);
        if (s.client == link) // not stopped by the first call
            s.callback(s.context, link, event == kDeviceInitialCheck ? kDeviceArrival : event);
        return;
    }
    if (s.client == link) {
        if (s.callback != nullptr)
            s.callback(s.context, link, event == kDeviceInitialCheck ? kDeviceRemoval : event);
        ReleaseClient(s);
        return;
    }
    s.link = nullptr; // nobody held it
    delete link;
}

struct NamedEvent {
    WPARAM event;
    const char* line;
};
// Events of no interest to the listener that it writes to the debugger output.
constexpr NamedEvent kLoggedEvents[] = {
    {DBT_QUERYCHANGECONFIG, "DBT_QUERYCHANGECONFIG\n"},
    {DBT_CONFIGCHANGED, "DBT_CONFIGCHANGED\n"},
    {DBT_CONFIGCHANGECANCELED, "DBT_CONFIGCHANGECANCELED\n"},
    {DBT_DEVICEQUERYREMOVEFAILED, "DBT_DEVICEQUERYREMOVEFAILED\n"},
    {DBT_DEVICEREMOVEPENDING, "DBT_DEVICEREMOVEPENDING\n"},
    {DBT_DEVICETYPESPECIFIC, "DBT_DEVICETYPESPECIFIC\n"},
    {DBT_USERDEFINED, "DBT_USERDEFINED\n"},
};

void OnDeviceChange(WPARAM event) {
    if (event == DBT_DEVICEARRIVAL) {
        CheckDevices(kDeviceArrival);
        return;
    }
    if (event == DBT_DEVICEREMOVECOMPLETE) {
        CheckDevices(kDeviceRemoval);
        return;
    }
    for (const NamedEvent& named : kLoggedEvents) {
        if (named.event == event)
            OutputDebugStringA(named.line);
    }
}

LRESULT CALLBACK ListenerProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DEVICECHANGE:
        OnDeviceChange(wParam);
        break;
    case WM_NCDESTROY: {
        // Destroyed by someone other than destroyListenerWindow: forget it, so that a start makes a
        // new one, and let go of the link as the teardown does.
        ListenerState& s = State();
        if (s.window == window) { // its timer and registration went with it
            s.window = nullptr;
            s.timer = 0;
            s.notification = nullptr;
            ReleaseClient(s);
        }
        break;
    }
    default: // the timer's periodic action does nothing
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace

void startDeviceListener(DeviceListenerCallback callback, void* context, const GUID& classGuid) {
    ListenerState& s = State();
    if (s.window != nullptr)
        return;
    s.callback = callback;
    s.context = context;
    WNDCLASSW c{};
    c.lpfnWndProc = &ListenerProcedure;
    c.lpszClassName = kDeviceListenerClass;
    if (RegisterClassW(&c) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return;
    s.window =
        CreateWindowExW(0, kDeviceListenerClass, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (s.window != nullptr)
        s.timer = SetTimer(s.window, kDeviceListenerTimer, kDeviceListenerPeriodMs, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = classGuid;
    s.notification = RegisterDeviceNotificationW(s.window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    CheckDevices(kDeviceInitialCheck);
}

void destroyListenerWindow() {
    ListenerState& s = State();
    HWND window = s.window;
    s.window = nullptr; // what WM_NCDESTROY finds: the teardown is this one's
    if (s.timer != 0)
        KillTimer(window, s.timer);
    s.timer = 0;
    if (s.notification != nullptr)
        UnregisterDeviceNotification(s.notification);
    s.notification = nullptr;
    if (window != nullptr)
        DestroyWindow(window);
    ReleaseClient(s);
}

void stopDeviceListener() {
    destroyListenerWindow();
    ListenerState& s = State();
    if (s.link != nullptr) { // made, but held by no client
        CDriverLink* link = s.link;
        s.link = nullptr;
        link->closeAll();
        delete link;
    }
    s.callback = nullptr;
    s.context = nullptr;
}

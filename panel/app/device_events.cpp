#include "panel/app/device_events.h"

#include "common/device_request.h"
#include "panel/app/panel_state.h"
#include "panel/app/settings_store.h"

namespace {

constexpr SIZE_T kWatchStackBytes = 4096;

// The threads' side of a watch: wait for the event or the stop; act on the event only.
DWORD WaitForDriverEvent(const DriverEventWatch& watch, void (*action)(const DriverEventWatch&)) {
    const HANDLE waits[2] = {watch.stop, watch.event};
    for (;;) {
        // The stop event comes first: a stop that meets a signalled event still only stops.
        const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (woken != WAIT_OBJECT_0 + 1)
            return 0; // stopped, or the wait failed
        if (action != nullptr)
            action(watch);
    }
}

void PostDeviceRelease(const DriverEventWatch& watch) {
    PostMessageW(watch.window, WM_PANEL_DEVICE_RELEASE, watch.generation, 0);
}

// The input-lost event asks for nothing.
DWORD inputLostThreadProc(LPVOID watch) {
    return WaitForDriverEvent(*static_cast<const DriverEventWatch*>(watch), nullptr);
}

DWORD deviceReleaseThreadProc(LPVOID watch) {
    return WaitForDriverEvent(*static_cast<const DriverEventWatch*>(watch), &PostDeviceRelease);
}

void CloseWatchHandles(DriverEventWatch& watch) {
    for (HANDLE* h : {&watch.thread, &watch.event, &watch.stop}) {
        if (*h != nullptr)
            CloseHandle(*h);
        *h = nullptr;
    }
}

CDriverLink* LinkOf(PanelApp& app) {
    return app.panelState != nullptr ? app.panelState->driverLink() : nullptr;
}

// Ends the thread (when one was made), withdraws a registration and closes every handle; whether the
// driver took the withdrawal.
bool EndWatch(PanelApp& app, DriverEventWatch& watch, bool registered) {
    bool withdrawn = false;
    if (registered) {
        CDriverLink* link = LinkOf(app);
        withdrawn = link != nullptr && link->registerNotifyEvent(nullptr, watch.command) != FALSE;
    }
    if (watch.thread != nullptr) {
        SetEvent(watch.stop);
        WaitForSingleObject(watch.thread, INFINITE);
    }
    CloseWatchHandles(watch);
    return withdrawn;
}

HANDLE StartWatch(PanelApp& app, DriverEventWatch& watch, ULONG command, LPTHREAD_START_ROUTINE body) {
    if (app.deviceOpen == 0)
        return nullptr;
    if (watch.thread != nullptr)
        return watch.thread; // one thread per watch
    watch.command = command;
    watch.window = app.mainWnd;
    watch.generation = ++app.watchStarts;
    watch.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    watch.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (watch.event == nullptr || watch.stop == nullptr) {
        CloseWatchHandles(watch);
        return nullptr;
    }
    watch.thread = CreateThread(nullptr, kWatchStackBytes, body, &watch, 0, nullptr);
    if (watch.thread == nullptr) {
        CloseWatchHandles(watch);
        return nullptr;
    }
    CDriverLink* link = LinkOf(app);
    if (link == nullptr || link->registerNotifyEvent(watch.event, command) == FALSE) {
        EndWatch(app, watch, false);
        return nullptr;
    }
    return watch.thread;
}

bool StopWatch(PanelApp& app, DriverEventWatch& watch) {
    if (watch.thread == nullptr)
        return false;
    return EndWatch(app, watch, true);
}

} // namespace

HANDLE startInputLostThread(PanelApp& app) {
    return StartWatch(app, app.inputLostWatch, REQ_SET_PANEL_EVENT, inputLostThreadProc);
}

HANDLE startDeviceReleaseThread(PanelApp& app) {
    return StartWatch(app, app.deviceReleaseWatch, REQ_SET_RELEASE_EVENT, deviceReleaseThreadProc);
}

bool stopInputLostThread(PanelApp& app) {
    return StopWatch(app, app.inputLostWatch);
}

bool stopDeviceReleaseThread(PanelApp& app) {
    return StopWatch(app, app.deviceReleaseWatch);
}

void onDeviceReleaseMessage(PanelApp& app, HWND window, WPARAM generation) {
    // Only the running watch's: a release that waited in the queue behind its device's removal (and
    // perhaps the next device's arrival) asks for nothing more.
    if (app.deviceReleaseWatch.thread != nullptr && generation == app.deviceReleaseWatch.generation)
        onDeviceReleaseRequest(app, window);
}

void onDeviceReleaseRequest(PanelApp& app, HWND window) {
    if (app.deviceOpen == 0 || app.panelState == nullptr)
        return;
    saveWindowPosition(app.instance, window);
    saveRegBinary(app.instance, u"Mixer", &app.panelState->current(), sizeof(PanelSettings));
    app.panelState->releaseStatusView();
}

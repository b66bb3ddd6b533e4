/*
 * Keeps the panel in step with the control interface coming and going and with the system's power
 * state. An arrival connects, adopts the device and starts the event threads; a removal takes this
 * down and then tries to connect to another device. app.deviceOpen records whether a device is
 * connected and decides whether a removal ends in a new attempt and whether power events matter.
 * Notifications must be registered for a window before these device events reach it.
 */
#include "panel/app/device_change.h"

#include "common/control_interface.h"
#include "panel/app/device_events.h"
#include "panel/app/main_window.h"
#include "panel/app/panel_commands.h"
#include "panel/app/panel_ids.h"
#include "panel/app/panel_state.h"
#include "panel/app/settings_store.h"

#include <cstring>

namespace {

// The header's type and size are checked before the record is read as an interface record, because
// other device types have other layouts. A null record, which some device events carry, is refused
// too.
bool IsControlInterfaceRecord(LPARAM record) {
    const auto* head = reinterpret_cast<const DEV_BROADCAST_HDR*>(record);
    if (head == nullptr || head->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        head->dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W))
        return false;
    const auto* iface = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(record);
    return std::memcmp(&iface->dbcc_classguid, &GUID_DEVINTERFACE_CONTROL, sizeof(GUID)) == 0;
}

// Whether the interface the panel's link uses still answers usbdriver's identity request.
bool LinkStillAnswers(CPanelState& state) {
    CDriverLink* link = state.driverLink();
    // The order matters: the link must exist and have at least one interface before the interface
    // is asked.
    return link != nullptr && link->count > 0 && link->checkInterface(1, 0) != FALSE;
}

void onArrival(PanelApp& app, HWND window) {
    // When connecting fails, deviceOpen is 0 and the title, threads and volume are left alone.
    app.deviceOpen = app.panelState->connect(window) ? 1 : 0;
    if (app.deviceOpen == 0)
        return;
    adoptConnectedDevice(app, window);
    // Puts back the normal title, which a removal replaces with the disabled one.
    SetWindowTextW(window, app.windowTitle);
    startDriverEventThreads(app);
    app.panelState->restoreWDMVolume(window, false);
}

void onRemoval(PanelApp& app, HWND window) {
    CPanelState& state = *app.panelState;
    if (app.deviceOpen != 0 && LinkStillAnswers(state))
        return; // another device's interface: the panel's own is still there
    // The device's release may still wait in the queue behind this sent message: its work is done
    // now, while the settings are the connected device's (a later release finds nothing to do).
    onDeviceReleaseRequest(app, window);
    // Comes before disconnect, the reverse of onArrival, which starts the threads once the link is
    // connected.
    stopDriverEventThreads(app);
    saveWindowPosition(app.instance, window);
    WCHAR disabled[kPanelTextUnits];
    formatDisabledTitle(disabled, app.windowTitle);
    SetWindowTextW(window, disabled);
    state.disconnect();
    state.showStrips(false);
    HMENU menu = GetMenu(window);
    // Runs from step 1 to step 8 inclusive and relies on the eight menu ids being consecutive.
    for (UINT id = ID_MOUSEWHEEL_STEP1; id < ID_MOUSEWHEEL_STEP8 + 1; ++id)
        CheckMenuItem(menu, id, MF_BYCOMMAND | MF_UNCHECKED);
    checkLatencyMenu(app, window);
    checkBufferNumberMenu(app, window);
    checkSampleRateMenu(app, window);
    checkMixAllMenu(app, window);
    // Saved before the flag is cleared, since the test at the end needs the old value. If nothing
    // was open, the removal does not lead to a connection attempt.
    const bool wasOpen = app.deviceOpen != 0;
    app.deviceOpen = 0;
    Shell_NotifyIconW(NIM_DELETE, &app.trayIcon);
    // Another device may remain: the panel takes it up as if it had just arrived.
    if (wasOpen)
        onArrival(app, window);
}

} // namespace

bool registerPanelDeviceNotification(PanelApp& app, HWND window, const GUID& interfaceClass) {
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = interfaceClass;
    // With a window handle as recipient, the events arrive as WM_DEVICECHANGE messages, limited by
    // the filter to this interface class. A null result means that none will come.
    app.deviceNotification = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    return app.deviceNotification != nullptr;
}

void unregisterPanelDeviceNotification(PanelApp& app) {
    if (app.deviceNotification != nullptr)
        UnregisterDeviceNotification(app.deviceNotification);
    // Clearing the handle makes a second call do nothing.
    app.deviceNotification = nullptr;
}

LRESULT onPanelDeviceChange(PanelApp& app, HWND window, WPARAM event, LPARAM record) {
    if (app.panelState == nullptr || !IsControlInterfaceRecord(record))
        return 0;
    if (event == DBT_DEVICEARRIVAL)
        onArrival(app, window);
    else if (event == DBT_DEVICEREMOVECOMPLETE)
        onRemoval(app, window);
    return 0;
}

LRESULT onPanelPowerBroadcast(PanelApp& app, HWND window, WPARAM event) {
    if (app.deviceOpen == 0 || app.panelState == nullptr)
        return 0;
    switch (event) {
    // One suspend can bring both a query and the final notice, so the position may be saved twice,
    // the later save standing.
    case PBT_APMQUERYSUSPEND:
    case PBT_APMQUERYSTANDBY:
    case PBT_APMSUSPEND:
    case PBT_APMSTANDBY:
        saveWindowPosition(app.instance, window);
        break;
    // Windows sends this event on every resume, with or without a user present.
    // PBT_APMRESUMESUSPEND, which may follow it, falls to the default, so the settings are applied
    // once per resume.
    case PBT_APMRESUMEAUTOMATIC:
        app.panelState->loadAndApply(window);
        break;
    default:
        break;
    }
    return 0;
}

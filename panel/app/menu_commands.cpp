/*
 * Carries out menu commands by changing the central state's settings or calling its methods, then
 * brings the affected check marks up to date. Commands that runMenuCommand does not know pass
 * through without effect, so it can be called first for each command; chooseLatency likewise
 * ignores anything outside its group.
 */
#include "panel/app/menu_commands.h"

#include "panel/app/latency_message.h"
#include "panel/app/panel_commands.h"
#include "panel/app/panel_ids.h"
#include "panel/app/panel_state.h"
#include "panel/app/settings_store.h"
#include "panel/app/trace.h"

namespace {

constexpr char kSoundSettingsCommand[] = "rundll32.exe shell32.dll,Control_RunDLL mmsys.cpl,@0,0";

// Commands that no menu item or control carries.
constexpr WORD kCmdShowRouting = 40007;
constexpr WORD kCmdResetRouting = 40045;
constexpr WORD kCmdToggleMixAll = 0x500; // as ID_MIXALL
constexpr WORD kCmdOneShot = 0x800;
constexpr WORD kCmdResend = 0xD00;

void LoadPreset(PanelApp& app, HWND window, CPanelState& state) {
    // A copy: the preset reaches the live settings only through loadPreset, and applyAndCommit
    // must come after it to act on them.
    PanelSettings preset = state.current();
    loadRegBinary(app.instance, u"PresetMixer", &preset, &preset, sizeof preset);
    trace("LOAD DrvSet: %i \n", preset.deviceConfig.routing[0].route);
    trace("LOAD 0: %i \n", preset.strips[0].mute);
    state.loadPreset(preset);
    state.applyAndCommit(window);
}

} // namespace

void runMenuCommand(PanelApp& app, HWND window, WORD command) {
    CPanelState& state = *app.panelState;
    trace("current KHz: %i\n", state.current().deviceConfig.sampleRate);
    switch (command) {
    case ID_FILE_WINDOWSAUDIOSETTINGS:
        WinExec(kSoundSettingsCommand, SW_SHOWNORMAL);
        break;
    case ID_FILE_FACTORYDEFAULT:
        state.factoryDefaults();
        // The defaults may differ from the checked items, so these four groups are marked again
        // after the reset.
        checkWheelStepMenu(app, window);
        checkLatencyMenu(app, window);
        checkBufferNumberMenu(app, window);
        checkSampleRateMenu(app, window);
        state.restoreWDMVolume(window, true);
        break;
    case ID_PRESET_SAVE:
        saveRegBinary(app.instance, u"PresetMixer", &state.current(), sizeof(PanelSettings));
        break;
    case ID_PRESET_LOAD:
        LoadPreset(app, window, state);
        break;
    case ID_MIXALL:
    case kCmdToggleMixAll: {
        ULONG& mixAll = state.current().deviceConfig.mixAllFlag;
        mixAll = mixAll == 0 ? 1 : 0;
        checkMixAllMenu(app, window);
        break;
    }
    case kCmdResetRouting:
        state.clearRouting();
        state.resetRouting(true);
        state.showRoutingWindow();
        break;
    case kCmdShowRouting:
        state.showRoutingWindow();
        break;
    case kCmdOneShot:
        // Toggles against the last sent value, not the current one: with 0 sent, choosing it twice
        // before the next send still requests 1.
        state.current().oneShotRequest = state.lastSent().oneShotRequest == 0 ? 1 : 0;
        break;
    case kCmdResend:
        state.sendSettings();
        break;
    default:
        break;
    }
}

void chooseLatency(PanelApp& app, HWND window, WORD command) {
    // The offset from ID_LATENCY_32 indexes kBufferSizes, so the item ids must stay consecutive
    // and in the table's order; the first item gives index 0.
    if (command < ID_LATENCY_32 || command > ID_LATENCY_1024)
        return;
    CPanelState& state = *app.panelState;
    if (!state.setLatency(static_cast<std::int32_t>(kBufferSizes[command - ID_LATENCY_32])))
        showLatencyChangeFailed(window, state.driverLink());
    checkLatencyMenu(app, window);
}

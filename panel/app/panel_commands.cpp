/*
 * Turns menu commands, fader messages and timer ticks into edits of the one current settings copy
 * that CPanelState holds. A handler changes that copy first, then calls applyAndCommit, which
 * sends what differs from the last-sent copy and makes the two equal, and last stores the record,
 * so corrections made while sending are saved too. The menu groups are parallel arrays of
 * identifiers and values, read one way to decode a command and the other way to place the check
 * mark.
 */
#include "panel/app/panel_commands.h"

#include "panel/app/menu_commands.h"
#include "panel/app/panel_ids.h"
#include "panel/app/panel_state.h"
#include "panel/app/settings_store.h"
#include "panel/controls/control_library.h"

#include <iterator>

namespace {

// An apply can be slow: a strip 0 move with the HID interface open writes two level registers and
// the sync-done register, each followed by a 5 ms sleep, so about 15 ms on the window thread.
constexpr int kFaderApplyEvery = 4; // drag events per apply

// A menu group: its items in order and the value each stands for.
template <std::size_t N>
void CheckGroup(HWND window, const WORD (&items)[N], const std::uint32_t (&values)[N], std::uint32_t value) {
    // A value outside the group, such as 0, clears every mark in it.
    HMENU menu = GetMenu(window);
    for (std::size_t i = 0; i < N; ++i)
        CheckMenuItem(menu, items[i], MF_BYCOMMAND | (values[i] == value ? MF_CHECKED : MF_UNCHECKED));
}

constexpr WORD kWheelItems[] = {ID_MOUSEWHEEL_STEP1, ID_MOUSEWHEEL_STEP2, ID_MOUSEWHEEL_STEP4,
                                ID_MOUSEWHEEL_STEP8};
constexpr WORD kLatencyItems[] = {ID_LATENCY_32,  ID_LATENCY_64,  ID_LATENCY_128,
                                  ID_LATENCY_256, ID_LATENCY_512, ID_LATENCY_1024};
constexpr WORD kBufferItems[] = {ID_BUFFERNUMBER_2, ID_BUFFERNUMBER_3, ID_BUFFERNUMBER_4, ID_BUFFERNUMBER_5};
constexpr std::uint32_t kBufferCounts[] = {2, 3, 4, 5};
constexpr WORD kRateItems[] = {ID_SAMPLERATE_44100, ID_SAMPLERATE_48000, ID_SAMPLERATE_96000};
// Items and values pair by index: ID_LATENCY_128 and 128 both stand at index 2. These checks catch
// a length mismatch, not a changed order.
static_assert(std::size(kWheelItems) == std::size(kWheelSteps));
static_assert(std::size(kLatencyItems) == std::size(kBufferSizes));
static_assert(std::size(kRateItems) == std::size(kSampleRates));

// The value of a command of a group, or 0 when the command is none of the group's.
template <std::size_t N>
std::uint32_t ValueOf(WORD command, const WORD (&items)[N], const std::uint32_t (&values)[N]) {
    for (std::size_t i = 0; i < N; ++i)
        if (items[i] == command)
            return values[i];
    // 0 can mean "none" because no group offers it as a value.
    return 0;
}

void SaveMixer(PanelApp& app, CPanelState& state) {
    saveRegBinary(app.instance, u"Mixer", &state.current(), sizeof(PanelSettings));
}

} // namespace

LRESULT onPanelCommand(PanelApp& app, HWND window, WPARAM wParam, LPARAM) {
    CPanelState* state = app.panelState;
    if (app.deviceOpen == 0 || state == nullptr)
        return 0;
    const WORD command = LOWORD(wParam);
    PanelSettings& current = state->current();
    DeviceConfig& config = current.deviceConfig;
    runMenuCommand(app, window, command);

    if (const std::uint32_t count = ValueOf(command, kBufferItems, kBufferCounts);
        count != 0 && count != config.bufferCount) {
        config.bufferCount = count;
        checkBufferNumberMenu(app, window);
    }
    if (const std::uint32_t step = ValueOf(command, kWheelItems, kWheelSteps);
        step != 0 && step != current.mouseWheelStep) {
        current.mouseWheelStep = step;
        checkWheelStepMenu(app, window);
    }
    // syncHardware does not compare bufferSize, so a new latency alone would not make
    // applyAndCommit send the configuration; setLatency is the call that hands it to the driver.
    chooseLatency(app, window, command);
    // A rate is chosen against what the driver was last given; 96000 Hz only with the HID interface.
    if (const std::uint32_t rate = ValueOf(command, kRateItems, kSampleRates);
        rate != 0 && rate != state->lastSent().deviceConfig.sampleRate &&
        (rate != kSampleRates[2] || state->allow96k())) {
        config.sampleRate = rate;
        checkSampleRateMenu(app, window);
    }
    // Identifier 0x101 gives strip 1. One below 0x100 gives a negative number that passes the
    // upper bound, so the high-byte test is what keeps it from indexing strips.
    const int stripOf = command - IDC_STRIP_MUTE;
    if ((command >> 8) == (IDC_STRIP_MUTE >> 8) && stripOf < kStripCount && state->hasDriverLink()) {
        // With the endpoint link the toggle mutes the strip's Windows endpoint instead.
        if (state->hasEndpointTable())
            state->toggleEndpointMute(stripOf);
        else
            current.strips[stripOf].mute = current.strips[stripOf].mute != 0 ? 0 : 1;
    } else if ((command >> 8) == 0x07)
        current.panelMode = 1;

    state->applyAndCommit(window);
    SaveMixer(app, *state);
    return 0;
}

void getFaderPos(HWND fader, LONG* left, LONG* right) {
    // The SHORT casts keep the sign of each half: 0x00500080 gives left 128 and right 80, and a
    // half of 0xFFFF gives -1.
    const auto packed = static_cast<ULONG>(SendMessageW(fader, SBM_GETPOS, 0, 0));
    *left = static_cast<SHORT>(packed & 0xFFFF);
    *right = static_cast<SHORT>(packed >> 16);
}

void onPanelVScroll(PanelApp& app, HWND window, WPARAM wParam, HWND control) {
    const int id = GetDlgCtrlID(control);
    LONG left = 0, right = 0;
    getFaderPos(control, &left, &right);
    CPanelState* state = app.panelState;
    if (app.deviceOpen == 0 || state == nullptr)
        return;
    const int strip = id - IDC_STRIP_FADER;
    if (strip >= 0 && strip < kStripCount) {
        // Stored before the endpoint call, because sendEndpointLevels runs applyAndCommit itself
        // when the endpoint refuses the levels.
        state->current().strips[strip].left = left;
        state->current().strips[strip].right = right;
        state->sendEndpointLevels(strip, left, right);
    }
    // After an apply the count is 1, so drag events at 1, 2 and 3 only store their position and
    // the one at 4 applies. Skipped positions stay in the current copy and go out with the next
    // apply. Both strips share the count.
    if (app.faderEventCount % kFaderApplyEvery == 0 || LOWORD(wParam) == 0 || HIWORD(wParam) != 0) {
        app.faderEventCount = 0;
        state->applyAndCommit(window);
    }
    ++app.faderEventCount;
    SaveMixer(app, *state);
}

void onPanelHScroll(PanelApp&, HWND, WPARAM, HWND) {}

void onPanelTimer(PanelApp& app, HWND window, UINT_PTR timer) {
    if (app.panelState == nullptr)
        return;
    switch (timer) {
    case IDT_STATUS_POLL:
        app.panelState->pollStatus(window);
        break;
    case IDT_MENU_REFRESH:
        // Stopped during the refresh, which queries the driver, so the next 10 ms start when the
        // refresh has ended.
        KillTimer(window, IDT_MENU_REFRESH);
        refreshMenuChecks(app, window);
        SetTimer(window, IDT_MENU_REFRESH, kMenuRefreshMs, nullptr);
        break;
    default: // IDT_CONNECT_TICK: nothing
        break;
    }
}

// The check functions use panelState without testing it, so a direct caller must do so first.
void refreshMenuChecks(PanelApp& app, HWND window) {
    if (app.panelState == nullptr)
        return;
    checkWheelStepMenu(app, window);
    checkLatencyMenu(app, window);
    checkBufferNumberMenu(app, window);
    checkSampleRateMenu(app, window);
    checkMixAllMenu(app, window);
}

void checkWheelStepMenu(PanelApp& app, HWND window) {
    const std::uint32_t step = app.panelState->current().mouseWheelStep;
    CheckGroup(window, kWheelItems, kWheelSteps, step);
    // Only a step the menu offers reaches the controls (the copies are zero until the first load).
    if (isOneOf(step, kWheelSteps))
        setWheelStep(static_cast<LONG>(step));
}

// This also writes settings: if the driver reports 512 while the copy holds 256, refreshLatency
// puts 512 into both the current and last-sent copies. An answer that is not an offered size
// leaves the kept one marked.
void checkLatencyMenu(PanelApp& app, HWND window) {
    CheckGroup(window, kLatencyItems, kBufferSizes,
               static_cast<std::uint32_t>(app.panelState->refreshLatency()));
}

void checkBufferNumberMenu(PanelApp& app, HWND window) {
    CheckGroup(window, kBufferItems, kBufferCounts,
               static_cast<std::uint32_t>(app.panelState->refreshBufferCount()));
}

void checkSampleRateMenu(PanelApp& app, HWND window) {
    CheckGroup(window, kRateItems, kSampleRates, app.panelState->current().deviceConfig.sampleRate);
}

void checkMixAllMenu(PanelApp& app, HWND window) {
    CheckMenuItem(GetMenu(window), ID_MIXALL,
                  MF_BYCOMMAND |
                      (app.panelState->current().deviceConfig.mixAllFlag != 0 ? MF_CHECKED : MF_UNCHECKED));
}

// The panel's central state with an endpoint table, over the endpoints of a simulated VESKA-2: the
// restore pushes the stored endpoint words to render and capture endpoint 0 and onto the strips (a
// capture position of 104 is 0 dB there and "+12.0dB" on strip 1), Factory Default restores through the
// menu command, the strips' mute commands and faders act on the endpoints and recover from a refusal,
// the third format change resets the endpoints' formats, and a disconnect leaves nothing registered.
// Without a table none of it touches COM, the strips or the endpoints.
#include "tests/platform_audio/audio_machine_test.h"

#include "panel/app/endpoint_link.h"
#include "panel/app/menu_commands.h"
#include "panel/app/panel_app.h"
#include "panel/app/panel_commands.h"
#include "panel/app/panel_ids.h"
#include "panel/app/panel_state.h"
#include "panel/controls/control_library.h"
#include "platform/sim/program.h"
#include "platform/win32/windows.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr WPARAM kApplyAtOnce = 0; // a fader event whose low word is 0 is applied at once
constexpr ULONG kStoredWords[ENDPOINT_STATE_WORDS] = {1, 120, 100, 0, 104, 90, 0};

// An endpoint that refuses every interface, as one whose device has gone does.
class RefusingEndpoint final : public IMMDevice {
public:
    HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override { return --references_; } // lives on the test's stack
    HRESULT Activate(REFIID, DWORD, PROPVARIANT*, void** object) override {
        *object = nullptr;
        return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    HRESULT OpenPropertyStore(DWORD, IPropertyStore**) override { return AUDCLNT_E_DEVICE_INVALIDATED; }
    HRESULT GetId(LPWSTR*) override { return AUDCLNT_E_DEVICE_INVALIDATED; }
    HRESULT GetState(DWORD*) override { return AUDCLNT_E_DEVICE_INVALIDATED; }
    ULONG references() const { return references_; }

private:
    ULONG references_ = 1;
};

struct Levels {
    float left, right;
    BOOL muted;
    bool operator==(const Levels&) const = default;
};

class PanelStateEndpointsTest : public audiotest::AudioMachineTest {
protected:
    PanelStateEndpointsTest() : AudioMachineTest("audiopanel") {}
    // The state pauses 5 ms after each register write on the test's own thread: time runs by itself.
    sim::MachineConfig machineConfig() const override {
        sim::MachineConfig config;
        config.clock = sim::ClockMode::Realtime;
        return config;
    }
    void SetUp() override {
        AudioMachineTest::SetUp();
        // The panel's own image lends its resources (the strips' bitmaps and texts).
        image_ = dlopen(VESKA_IMAGE_DIR "/libaudiopanel.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(image_, nullptr) << dlerror();
        app_.instance = static_cast<HINSTANCE>(image_);
        initCustomControls(app_.instance);
        WNDCLASSW c{};
        c.lpfnWndProc = &DefWindowProcW;
        c.hInstance = app_.instance;
        c.lpszClassName = u"PanelMain";
        ASSERT_NE(RegisterClassW(&c), 0);
        window_ = CreateWindowExW(0, u"PanelMain", u"", 0, 0, 0, 400, 320, nullptr, nullptr, app_.instance,
                                  nullptr);
        app_.mainWnd = app_.createdWnd = window_;
        app_.panelState = new CPanelState(app_, app_.instance, window_);
        app_.deviceOpen = app_.panelState->connect(window_) ? 1 : 0;
        ASSERT_EQ(app_.deviceOpen, 1);
    }
    void TearDown() override {
        delete app_.panelState;
        app_.panelState = nullptr;
        releaseEndpoints(&probe_);
        DestroyWindow(window_);
        exitCustomControls();
        AudioMachineTest::TearDown();
        if (image_ != nullptr)
            dlclose(image_);
    }
    CPanelState& state() { return *app_.panelState; }
    void storeWords() {
        std::copy(std::begin(kStoredWords), std::end(kStoredWords),
                  state().current().deviceConfig.endpointState);
    }
    // Endpoint 0 of the flow as the test's own table reads it.
    Levels endpoint(int flow) {
        if (probe_.devices[0] == nullptr) {
            EXPECT_TRUE(discoverEndpoints(&probe_));
        }
        Levels l{99, 99, 7};
        EXPECT_TRUE(getEndpointLevels(&probe_, flow, 0, &l.left, &l.right));
        EXPECT_TRUE(getEndpointMute(&probe_, flow, 0, &l.muted));
        return l;
    }
    // The volume-change messages posted to the main window: (endpoint number, data flow).
    std::vector<std::pair<WPARAM, LPARAM>> posted() {
        std::vector<std::pair<WPARAM, LPARAM>> out;
        MSG m;
        while (PeekMessageW(&m, window_, WM_PANEL_VOLUME_CHANGED, WM_PANEL_VOLUME_CHANGED, PM_REMOVE))
            out.push_back({m.wParam, m.lParam});
        return out;
    }
    static std::pair<LONG, LONG> faderPositions(HWND fader) {
        LONG left = 0, right = 0;
        getFaderPos(fader, &left, &right);
        return {left, right};
    }
    static bool debugSaid(const std::string& text) {
        for (const sim::program::DebugLine& line : sim::program::takeDebugOutput())
            if (line.text == text)
                return true;
        return false;
    }

    void* image_ = nullptr;
    PanelApp app_;
    HWND window_ = nullptr;
    EndpointTable probe_;   // the test's own view of the endpoints
    RefusingEndpoint gone_; // outlives the state, which may still hold it at TearDown
};

TEST_F(PanelStateEndpointsTest, WithoutATableNothingIsTouched) {
    storeWords();
    const std::u16string shown = state().strip(1).levelText();
    const std::pair<LONG, LONG> fader = faderPositions(state().strip(0).fader());
    sim::program::takeDebugOutput();

    EXPECT_EQ(state().restoreWDMVolume(window_, true), 0);
    runMenuCommand(app_, window_, ID_FILE_FACTORYDEFAULT);
    state().noteFormatChange(0); // the third
    EXPECT_FALSE(state().hasEndpointTable());
    EXPECT_EQ(state().strip(1).levelText(), shown);
    EXPECT_EQ(faderPositions(state().strip(0).fader()), fader);
    EXPECT_FALSE(debugSaid("TriggerFormatChange"));
    // The thread was never initialised for COM: this is its first initialisation.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
    EXPECT_EQ(endpoint(0), (Levels{0.0f, 0.0f, FALSE}));
    EXPECT_EQ(endpoint(1), (Levels{0.0f, 0.0f, FALSE}));
}

TEST_F(PanelStateEndpointsTest, RestorePushesTheStoredWordsToEndpointZeroAndTheStrips) {
    storeWords();
    state().createEndpointTable();
    // Without restore: found and registered only.
    EXPECT_EQ(state().restoreWDMVolume(window_, false), 0);
    EndpointTable* table = state().endpoints();
    EXPECT_NE(table->devices[0], nullptr);
    EXPECT_NE(table->devices[2], nullptr);
    EXPECT_NE(table->callbacks[0], nullptr);
    EXPECT_NE(table->callbacks[2], nullptr);
    EXPECT_EQ(endpoint(0), (Levels{0.0f, 0.0f, FALSE}));
    EXPECT_TRUE(posted().empty());

    EXPECT_EQ(state().restoreWDMVolume(window_, true), 0);
    EXPECT_EQ(endpoint(0), (Levels{-4.0f, -14.0f, TRUE}));
    EXPECT_EQ(endpoint(1), (Levels{0.0f, -7.0f, FALSE})); // 104 is the capture endpoint's 0 dB
    EXPECT_EQ(faderPositions(state().strip(0).fader()), (std::pair<LONG, LONG>{120, 100}));
    EXPECT_EQ(SendMessageW(state().strip(0).mute(), BM_GETCHECK, 0, 0), 1);
    EXPECT_EQ(faderPositions(state().strip(1).fader()), (std::pair<LONG, LONG>{104, 90}));
    EXPECT_EQ(std::u16string(state().strip(1).levelText()), u"+12.0dB"); // strip 1's own 0 dB lies at 80
    EXPECT_EQ(SendMessageW(state().strip(1).mute(), BM_GETCHECK, 0, 0), 0);
    const std::vector<std::pair<WPARAM, LPARAM>> told = posted();
    EXPECT_NE(std::find(told.begin(), told.end(), std::pair<WPARAM, LPARAM>{0, 0}), told.end());
    EXPECT_NE(std::find(told.begin(), told.end(), std::pair<WPARAM, LPARAM>{0, 1}), told.end());

    // Factory Default restores the factory words: 0 dB on render, strip 1's 80 is -12 dB on capture.
    runMenuCommand(app_, window_, ID_FILE_FACTORYDEFAULT);
    EXPECT_EQ(endpoint(0), (Levels{0.0f, 0.0f, FALSE}));
    EXPECT_EQ(endpoint(1), (Levels{-12.0f, -12.0f, FALSE}));
    EXPECT_EQ(std::u16string(state().strip(1).levelText()), u"0dB");

    // connect's load counted two format changes: the third resets the endpoints' formats.
    sim::program::takeDebugOutput();
    state().noteFormatChange(0);
    EXPECT_TRUE(debugSaid("TriggerFormatChange"));
}

TEST_F(PanelStateEndpointsTest, MuteCommandsAndFadersActOnTheEndpoints) {
    state().createEndpointTable();
    state().restoreWDMVolume(window_, false);
    PanelSettings& current = state().current();

    onPanelCommand(app_, window_, IDC_STRIP_MUTE + 1, 0);
    EXPECT_EQ(endpoint(1).muted, TRUE);
    EXPECT_EQ(current.deviceConfig.endpointState[kEndpointWords[1].mute], 1u);
    EXPECT_EQ(current.strips[1].mute, 0u); // the strip's own mute stays
    onPanelCommand(app_, window_, IDC_STRIP_MUTE + 1, 0);
    EXPECT_EQ(endpoint(1).muted, FALSE);

    state().strip(0).showValues(0, 100, 110, 0);
    onPanelVScroll(app_, window_, kApplyAtOnce, state().strip(0).fader());
    EXPECT_EQ(endpoint(0), (Levels{-14.0f, -9.0f, FALSE}));
    EXPECT_EQ(current.strips[0].left, 100);
    EXPECT_EQ(current.strips[0].right, 110);
}

TEST_F(PanelStateEndpointsTest, ARefusingEndpointLeavesTheWordAndIsFoundAgain) {
    state().createEndpointTable();
    EndpointTable* table = state().endpoints();
    ASSERT_TRUE(discoverEndpoints(table)); // no callbacks: the slot can be swapped freely
    table->devices[2]->Release();
    table->devices[2] = &gone_;
    DeviceConfig& config = state().current().deviceConfig;
    config.endpointState[6] = 77; // not sent: the driver's copy holds 0

    onPanelCommand(app_, window_, IDC_STRIP_MUTE + 1, 0);
    EXPECT_EQ(config.endpointState[kEndpointWords[1].mute], 0u);
    EXPECT_EQ(config.endpointState[6], 0u); // the driver's copy was taken

    // A refused fader finds the endpoints again.
    state().strip(1).showValues(1, 60, 70, 0);
    onPanelVScroll(app_, window_, kApplyAtOnce, state().strip(1).fader());
    EXPECT_EQ(gone_.references(), 0u);
    EXPECT_NE(table->devices[2], nullptr);
    EXPECT_NE(table->callbacks[2], nullptr);
    EXPECT_EQ(endpoint(1), (Levels{0.0f, 0.0f, FALSE})); // the levels wait for the next move
}

TEST_F(PanelStateEndpointsTest, DisconnectLeavesNothingRegistered) {
    state().createEndpointTable();
    state().restoreWDMVolume(window_, false);
    state().disconnect();
    EXPECT_FALSE(state().hasEndpointTable());
    EXPECT_EQ(state().restoreWDMVolume(window_, true), 0);
    // The thread's COM initialisation was undone with the table.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
    ASSERT_TRUE(discoverEndpoints(&probe_));
    EXPECT_TRUE(setEndpointMute(&probe_, 0, 0, TRUE));
    EXPECT_TRUE(posted().empty());
}

} // namespace

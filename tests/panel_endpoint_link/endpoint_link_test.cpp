// The panel's endpoint link against the Core Audio endpoints of a simulated VESKA-2: discovery keeps
// the device's render and capture endpoint 0, levels are clamped into the endpoint's range, mutes and
// levels read back, a change anywhere reaches the main window as a posted message, the format reset
// stops at the first empty slot, and a release leaves nothing registered and the thread uninitialised.
#include "tests/platform_audio/audio_machine_test.h"

#include "device/veska_device.h"
#include "panel/app/endpoint_link.h"
#include "platform/sim/pnp.h"
#include "platform/sim/process.h"
#include "platform/sim/program.h"
#include "platform/sim/usb.h"
#include "platform/win32/windows.h"
#include "rig/link_client/link_client.h"
#include "rig/wdm_install.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

class EndpointLinkTest : public audiotest::AudioMachineTest {
protected:
    EndpointLinkTest() : AudioMachineTest("audiopanel") {}
    void SetUp() override {
        AudioMachineTest::SetUp();
        WNDCLASSW c{};
        c.lpfnWndProc = &DefWindowProcW;
        c.lpszClassName = u"Main";
        RegisterClassW(&c);
        table_.mainWindow =
            CreateWindowExW(0, u"Main", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    }
    void TearDown() override {
        releaseEndpoints(&table_);
        DestroyWindow(table_.mainWindow);
        AudioMachineTest::TearDown();
    }
    // The volume-change messages posted to the main window: (endpoint number, data flow).
    std::vector<std::pair<WPARAM, LPARAM>> posted() {
        std::vector<std::pair<WPARAM, LPARAM>> out;
        MSG m;
        while (
            PeekMessageW(&m, table_.mainWindow, WM_PANEL_VOLUME_CHANGED, WM_PANEL_VOLUME_CHANGED, PM_REMOVE))
            out.push_back({m.wParam, m.lParam});
        return out;
    }

    EndpointTable table_;
};

TEST_F(EndpointLinkTest, FindsTheDevicesEndpointsSetsAndReadsThemAndTellsTheWindow) {
    ASSERT_TRUE(discoverEndpoints(&table_));
    EXPECT_NE(table_.devices[0], nullptr); // render, endpoint 0
    EXPECT_EQ(table_.devices[1], nullptr);
    EXPECT_NE(table_.devices[2], nullptr); // capture, endpoint 0
    EXPECT_EQ(table_.devices[3], nullptr);
    ASSERT_TRUE(registerVolumeCallbacks(&table_));
    EXPECT_NE(table_.volume, nullptr);
    EXPECT_NE(table_.formatControl, nullptr);

    float minDB = 0, maxDB = 0, step = 0;
    ASSERT_EQ(table_.volume->GetVolumeRange(&minDB, &maxDB, &step), S_OK);
    const struct {
        int flow, number;
        float left, right;
        bool answer;
        float readLeft, readRight;
    } table[] = {
        {0, 0, -12.0f, -6.0f, true, -12.0f, -6.0f}, {1, 0, 0.0f, -3.5f, true, 0.0f, -3.5f},
        {0, 0, -500.0f, 40.0f, true, minDB, maxDB}, // clamped
        {0, 1, -1.0f, -1.0f, false, 0, 0},          // an empty slot
        {1, 2, -1.0f, -1.0f, false, 0, 0},          // no such number
    };
    for (const auto& row : table) {
        posted();
        EXPECT_EQ(setEndpointLevels(&table_, row.flow, row.number, row.left, row.right), row.answer)
            << row.left;
        float left = 99, right = 99;
        EXPECT_EQ(getEndpointLevels(&table_, row.flow, row.number, &left, &right), row.answer);
        if (!row.answer) {
            EXPECT_EQ(left, 99.0f);
            EXPECT_TRUE(posted().empty());
            continue;
        }
        EXPECT_EQ(left, row.readLeft);
        EXPECT_EQ(right, row.readRight);
        const std::vector<std::pair<WPARAM, LPARAM>> told = posted();
        ASSERT_EQ(told.size(), 2u); // one per channel
        EXPECT_EQ(told[0], (std::pair<WPARAM, LPARAM>{0, row.flow}));
    }
    EXPECT_FALSE(setEndpointLevelsUnclamped(&table_, 0, 0, -500.0f, -500.0f)); // the endpoint refuses it

    BOOL muted = TRUE;
    EXPECT_TRUE(getEndpointMute(&table_, 1, 0, &muted));
    EXPECT_FALSE(muted);
    EXPECT_TRUE(setEndpointMute(&table_, 1, 0, TRUE));
    EXPECT_TRUE(getEndpointMute(&table_, 1, 0, &muted));
    EXPECT_TRUE(muted);
    EXPECT_EQ(posted(), (std::vector<std::pair<WPARAM, LPARAM>>{{0, 1}}));

    float peaks[2] = {7, 7};
    EXPECT_TRUE(getEndpointPeaks(&table_, 0, 0, peaks));
    EXPECT_EQ(peaks[0], 0.0f); // nothing plays
    EXPECT_EQ(getEndpointPeak(&table_, 0, 1), 0.0f);

    // Number 1 has no endpoint: the reset stops there, after the two of number 0.
    sim::program::takeDebugOutput();
    EXPECT_FALSE(TriggerFormatChange(&table_));
    std::string written;
    for (const sim::program::DebugLine& line : sim::program::takeDebugOutput())
        written += line.text + "|";
    EXPECT_EQ(written, "TriggerFormatChange|JESSSSSS|JESSSSSS|");

    // Released: nothing stays registered, so a change is told to nobody.
    IMMDevice* render = table_.devices[0];
    render->AddRef();
    EXPECT_TRUE(releaseEndpoints(&table_));
    EXPECT_EQ(table_.volume, nullptr);
    EXPECT_EQ(table_.comInitializations, 0);
    IAudioEndpointVolume* volume = nullptr;
    ASSERT_EQ(
        render->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&volume)),
        S_OK);
    EXPECT_EQ(volume->SetMute(TRUE, nullptr), S_OK);
    EXPECT_TRUE(posted().empty());
    volume->Release();
    render->Release();
}

TEST_F(EndpointLinkTest, ACallbackRefusesAMissingRecordAndCountsItsReferences) {
    auto* callback = new CAudioEndpointVolumeCallback(1, 0, table_.mainWindow);
    EXPECT_EQ(callback->OnNotify(nullptr), E_INVALIDARG);
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(callback->QueryInterface(IID_IMMDevice, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    void* self = nullptr;
    ASSERT_EQ(callback->QueryInterface(IID_IAudioEndpointVolumeCallback, &self), S_OK);
    EXPECT_EQ(callback->Release(), 1u);
    AUDIO_VOLUME_NOTIFICATION_DATA data{};
    EXPECT_EQ(callback->OnNotify(&data), S_OK);
    EXPECT_EQ(posted(), (std::vector<std::pair<WPARAM, LPARAM>>{{1, 0}}));
    EXPECT_EQ(callback->Release(), 0u);
}

} // namespace

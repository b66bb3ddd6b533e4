// CDriverLink against the real usbdriver on the simulated machine: a VESKA-2 plugged into the root hub,
// usbdriver loaded by Plug and Play, the link opened from a user process. Every request call with the
// answer usbdriver gives, in a table where the call stands alone, and the calls that need each other
// (views, sample memory, channels) in the order a client makes them.
#include "tests/devicelink/real_driver_fixture.h"

#include "common/control_interface.h"
#include "common/device_request.h"
#include "common/device_status.h"
#include "platform/sim/program.h"

#include <functional>

namespace linktest {
namespace {

TEST_F(RealDriverTest, EveryStandAloneCallAnswersAsTheDriverDoes) {
    DeviceConfig config{};
    ASSERT_TRUE(link_.readConfig(&config));
    ULONGLONG w1 = 0x11, w2 = 0x22;
    UCHAR byte = 0x5A;
    std::uint8_t block[64] = {};
    const struct {
        const char* name;
        std::function<ULONGLONG()> call;
        ULONGLONG answer;
        DWORD error; // after a FALSE answer (0: not looked at)
    } table[] = {
        {"checkInterface (1, 0)", [&] { return ULONGLONG(link_.checkInterface(1, 0)); }, 1, 0},
        {"checkInterface (1, 1)", [&] { return ULONGLONG(link_.checkInterface(1, 1)); }, 0, 0},
        {"getBufferSize", [&] { return ULONGLONG(link_.getBufferSize()); }, 256, 0},
        {"readBufferCount", [&] { return ULONGLONG(link_.readBufferCount()); }, config.bufferCount, 0},
        {"writeConfig", [&] { return ULONGLONG(link_.writeConfig(&config)); }, 1, 0},
        {"writeConfigAndSave", [&] { return ULONGLONG(link_.writeConfigAndSave(&config)); }, 1, 0},
        {"setSampleRate 48000", [&] { return ULONGLONG(link_.setSampleRate(48000)); }, 1, 0},
        {"setSampleRate 12345 (ignored)", [&] { return ULONGLONG(link_.setSampleRate(12345)); }, 1, 0},
        {"getActiveStream idle", [&] { return ULONGLONG(link_.getActiveStream()); }, 0, 0},
        {"queryInUse idle", [&] { return ULONGLONG(link_.queryInUse()); }, 0, 0},
        {"setBufferSize 2048 forced", [&] { return ULONGLONG(link_.setBufferSize(2048, 1)); }, 0,
         ERROR_INVALID_PARAMETER},
        {"setBufferSize 128", [&] { return ULONGLONG(link_.setBufferSize(128, 0)); }, 1, 0},
        {"getBufferSize after", [&] { return ULONGLONG(link_.getBufferSize()); }, 128, 0},
        {"setBufferSize 256", [&] { return ULONGLONG(link_.setBufferSize(256, 0)); }, 1, 0},
        {"deviceCommand8 (refused)", [&] { return ULONGLONG(link_.deviceCommand8()); }, 0, 0},
        {"exchangeStreamWords (refused)", [&] { return ULONGLONG(link_.exchangeStreamWords(1, &w1, &w2)); },
         0, ERROR_INVALID_PARAMETER},
        {"settingsCommand11 (refused)", [&] { return ULONGLONG(link_.settingsCommand11(1, 2, 3)); }, 0, 0},
        {"getDeviceByte", [&] { return ULONGLONG(link_.getDeviceByte(&byte)); }, 1, 0},
        {"deviceCommand12", [&] { return ULONGLONG(link_.deviceCommand12(7)); }, 1, 0},
        {"deviceCommand13", [&] { return ULONGLONG(link_.deviceCommand13(7)); }, 1, 0},
        {"settingsCommand6", [&] { return ULONGLONG(link_.settingsCommand6(1, 2, 3, 4, 5, 6)); }, 1, 0},
        {"writeDeviceBlock", [&] { return ULONGLONG(link_.writeDeviceBlock(sizeof block, block)); }, 1, 0},
        {"queryDeviceBlock (answers 0)", [&] { return ULONGLONG(link_.queryDeviceBlock(64, block, 1)); }, 0,
         0},
        {"takeCounter", [&] { return ULONGLONG(link_.takeCounter()); }, 0, 0},
        {"unloadChildDriver without the privilege", [&] { return ULONGLONG(link_.unloadChildDriver()); }, 0,
         ERROR_PRIVILEGE_NOT_HELD},
        {"registerNotifyEvent null 7", [&] { return ULONGLONG(link_.registerNotifyEvent(nullptr, 7)); }, 1,
         0},
        {"registerNotifyEvent null 16", [&] { return ULONGLONG(link_.registerNotifyEvent(nullptr, 16)); }, 1,
         0},
        {"registerNotifyEvent bogus", [&] { return ULONGLONG(link_.registerNotifyEvent(HANDLE(0x4444), 7)); },
         0, ERROR_INVALID_HANDLE},
        {"setNotifyEvent null", [&] { return ULONGLONG(link_.setNotifyEvent(nullptr)); }, 1, 0},
        {"signalOutputReady half 2", [&] { return ULONGLONG(link_.signalOutputReady(2, 1)); }, 0,
         ERROR_INVALID_PARAMETER},
        {"signalOutputReady half 0", [&] { return ULONGLONG(link_.signalOutputReady(0, 1)); }, 1, 0},
        {"setChannelMask none", [&] { return ULONGLONG(link_.setChannelMask(0, 1)); }, 0, 0},
        {"reapplySampleRate", [&] { return ULONGLONG(link_.reapplySampleRate()); }, 1, 0},
        {"runStreaming 0", [&] { return ULONGLONG(link_.runStreaming(0)); }, 1, 0},
        {"stopStreaming", [&] { return ULONGLONG(link_.stopStreaming()); }, 1, 0},
    };
    for (const auto& row : table) {
        SetLastError(0);
        EXPECT_EQ(row.call(), row.answer) << row.name;
        if (row.answer == 0 && row.error != 0) {
            EXPECT_EQ(GetLastError(), row.error) << row.name;
        }
    }
    EXPECT_EQ(w1, 0x11u); // refused: the words keep their values
    EXPECT_EQ(w2, 0x22u);
    EXPECT_EQ(byte, 0);
}

TEST_F(RealDriverTest, ThePanelsViewAndEvents) {
    void* view = nullptr;
    ULONGLONG token = 0;
    ASSERT_TRUE(link_.mapStatusBlock(1, &token, &view));
    ASSERT_NE(view, nullptr);
    EXPECT_NE(token, 0u);
    EXPECT_EQ(static_cast<const DeviceStatusBlock*>(view)->bufferSize, link_.getBufferSize());
    HANDLE goingAway = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_TRUE(link_.registerNotifyEvent(goingAway, REQ_SET_RELEASE_EVENT));
    EXPECT_TRUE(link_.registerNotifyEvent(goingAway, REQ_SET_PANEL_EVENT));
    EXPECT_TRUE(link_.mapStatusBlock(0, &token, &view)); // withdrawn
    EXPECT_EQ(sim::process::views(process_).size(), 0u);
    EXPECT_TRUE(link_.registerNotifyEvent(nullptr, REQ_SET_RELEASE_EVENT));
    EXPECT_TRUE(link_.registerNotifyEvent(nullptr, REQ_SET_PANEL_EVENT));
    CloseHandle(goingAway);
}

// The ASIO driver's road: attach the status view, map sample memory under its key, register a buffer,
// open channels and stream, then undo it all.
TEST_F(RealDriverTest, TheAsioDriversRoad) {
    void* view = nullptr;
    ULONGLONG key = 0;
    link_.attachStatusBlock(1, &key, &view);
    ASSERT_NE(view, nullptr);
    ASSERT_NE(key, 0u);
    void* memory = nullptr;
    ASSERT_TRUE(link_.mapSampleMemory(&memory, 32768, &key));
    ASSERT_NE(memory, nullptr);
    const ULONG size = link_.getBufferSize();
    auto* samples = static_cast<std::uint8_t*>(memory);
    EXPECT_TRUE(link_.setChannelAddress(1, 0, 0, samples, &key));
    EXPECT_TRUE(link_.setChannelAddress(0, 1, 1, samples + 4 * size, &key));
    EXPECT_FALSE(link_.setChannelAddress(1, 0, 0, samples + 32768 - 8, &key)); // no room before the end
    EXPECT_FALSE(link_.setChannelAddress(2, 0, 0, samples, &key));
    HANDLE period = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_TRUE(link_.setNotifyEvent(period));

    EXPECT_EQ(link_.setStreamState(1, 1, 1), 0u);
    EXPECT_EQ(link_.getActiveStream(), 3u); // 1 + the ASIO kind
    EXPECT_EQ(link_.queryInUse(), 1u);
    EXPECT_TRUE(link_.signalOutputReady(0, 1));
    void* second = nullptr;
    EXPECT_FALSE(link_.mapSampleMemory(&second, 32768, &key)); // the key's block is in use
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(link_.setStreamState(1, 1, 0), 0u);
    EXPECT_EQ(link_.getActiveStream(), 0u);
    EXPECT_EQ(link_.queryInUse(), 0u);

    EXPECT_TRUE(link_.setNotifyEvent(nullptr));
    EXPECT_TRUE(link_.setChannelAddress(1, 0, 0, nullptr, &key));
    EXPECT_TRUE(link_.mapSampleMemory(&memory, 0, &key));
    const ULONGLONG sentKey = key;
    link_.attachStatusBlock(0, &key, &view); // a detach answers the values sent
    EXPECT_EQ(key, sentKey);
    EXPECT_EQ(sim::process::views(process_).size(), 0u);
    CloseHandle(period);
}

// A second client process is refused the ASIO view while the first holds it; the refusal writes the
// values it sent back into its variables.
TEST_F(RealDriverTest, AttachInAnotherProcessIsRefusedAndWritesBackWhatItSent) {
    void* view = nullptr;
    ULONGLONG key = 0;
    link_.attachStatusBlock(1, &key, &view);
    ASSERT_NE(view, nullptr);
    PEPROCESS other = sim::process::create("other host");
    {
        sim::process::ScopedCurrent in(other);
        CDriverLink second;
        second.reset();
        ASSERT_EQ(second.open(), 1);
        second.select(0);
        void* otherView = reinterpret_cast<void*>(0x1000);
        ULONGLONG otherKey = 0x77;
        EXPECT_FALSE(second.attachStatusBlock(1, &otherKey, &otherView));
        EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
        EXPECT_EQ(otherView, reinterpret_cast<void*>(0x1000));
        EXPECT_EQ(otherKey, 0x77u);
        second.closeAll();
    }
    sim::process::exitProcess(other);
    link_.attachStatusBlock(0, &key, &view);
}

TEST_F(RealDriverTest, TwoDevicesAreTwoInterfaces) {
    plug(2);
    EXPECT_EQ(link_.open(), 1); // open already: the second is seen after closeAll and a new open
    link_.closeAll();
    ASSERT_EQ(link_.open(), 2);
    for (int device = 0; device < 2; ++device) {
        link_.select(device);
        EXPECT_TRUE(link_.checkInterface(1, 0)) << device;
        EXPECT_EQ(link_.getBufferSize(), 256u) << device;
    }
    // Each interface reaches its own device: a period size set through device 1 leaves device 0 alone.
    link_.select(1);
    EXPECT_TRUE(link_.setBufferSize(512, 0));
    EXPECT_EQ(link_.getBufferSize(), 512u);
    link_.select(0);
    EXPECT_EQ(link_.getBufferSize(), 256u);
    link_.closeAll();
    unplug(2);
}

TEST_F(RealDriverTest, AnUnpluggedDeviceLeavesNothingToOpen) {
    link_.closeAll();
    unplug();
    CDriverLink again;
    again.reset();
    EXPECT_EQ(again.open(), 0);
    EXPECT_EQ(sim::program::live().deviceInfoSets, 0u);
}

} // namespace
} // namespace linktest

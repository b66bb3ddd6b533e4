// The device listener against the real usbdriver: its hidden window hands the client a shared link at
// arrival, reports removal once and lets go of the link, and hands a working link over again when the
// device comes back. Most tests listen to a class nothing broadcasts and send the device-change
// messages themselves, so that each case (an unheard removal among them) is theirs to order; one runs
// the listener on a thread of its own and lets the system's broadcasts arrive.
#include "tests/devicelink/real_driver_fixture.h"
#include "tests/platform_gui/gui_fixture.h"

#include "common/control_interface.h"
#include "devicelink/device_api.h"
#include "devicelink/device_listener.h"
#include "platform/sim/program.h"
#include "platform/win32/device_broadcast.h"

#include <string>
#include <vector>

namespace linktest {
namespace {

struct Call {
    CDriverLink* link;
    int event;
    bool operator==(const Call&) const = default;
};

struct Client {
    std::vector<Call> calls;
    bool stopOnRemoval = false;
    // What a callback can learn of the link: its count and whether a request reaches the device.
    std::vector<int> counts;
    std::vector<ULONG> bufferSizes;

    std::vector<Call> take() { return std::exchange(calls, {}); }
};

void OnDevice(void* context, CDriverLink* link, int event) {
    auto* client = static_cast<Client*>(context);
    client->calls.push_back({link, event});
    client->counts.push_back(link->count);
    client->bufferSizes.push_back(link->count != 0 ? deviceGetBufferSize(link) : 0);
    if (event == kDeviceRemoval && client->stopOnRemoval)
        stopDeviceListener();
}

class DeviceListenerTest : public ClientProcessTest {
protected:
    void TearDown() override {
        stopDeviceListener();
        ClientProcessTest::TearDown();
    }
    // A class of no interface: the tests send the device changes themselves.
    static constexpr GUID kQuietClass = {
        0x5d1f0c9a, 0x2b47, 0x4e8d, {0x9a, 0x61, 0x0c, 0x3e, 0x72, 0x14, 0xb8, 0x05}};
    void start() { startDeviceListener(&OnDevice, &client_, kQuietClass); }
    static HWND Window() { return FindWindowW(kDeviceListenerClass, nullptr); }
    static void Send(WPARAM event) { SendMessageW(Window(), WM_DEVICECHANGE, event, 0); }
    // Whether the device of the port has been removed (nothing holds its stacks any more).
    static bool Removed(unsigned port = 1) {
        sim::pnp::waitIdle();
        return State(shelltest::FdoPath(port)) == sim::pnp::State::Removed;
    }

    Client client_;
};

TEST_F(DeviceListenerTest, ArrivalRemovalAndReArrival) {
    start();
    ASSERT_NE(Window(), nullptr);
    EXPECT_TRUE(client_.take().empty()); // no device at the start

    plug();
    Send(DBT_DEVICEARRIVAL);
    const std::vector<Call> arrived = client_.take();
    ASSERT_EQ(arrived.size(), 2u);
    CDriverLink* link = arrived[0].link;
    EXPECT_EQ(arrived, (std::vector<Call>{{link, kDeviceArrival}, {link, kDeviceArrival}}));
    EXPECT_EQ(link->refcount, 1u);
    EXPECT_EQ(link->selectedDevice(), 0);
    EXPECT_EQ(deviceGetBufferSize(link), 256u);

    // A second arrival while the client holds the link: the same link and handle, no new reference.
    const HANDLE handle = link->handles[0];
    Send(DBT_DEVICEARRIVAL);
    EXPECT_EQ(client_.take(), (std::vector<Call>{{link, kDeviceArrival}, {link, kDeviceArrival}}));
    EXPECT_EQ(link->refcount, 1u);
    EXPECT_EQ(link->count, 1);
    EXPECT_EQ(link->handles[0], handle);

    // Removal: reported once, with the link rediscovered (no interface left) and its old handle closed,
    // so that the device's stacks can go.
    pullPlug();
    Send(DBT_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(client_.take(), (std::vector<Call>{{link, kDeviceRemoval}}));
    EXPECT_EQ(client_.counts.back(), 0);
    EXPECT_TRUE(Removed());
    ASSERT_NE(Window(), nullptr); // still listening

    // The device comes back: a new link that reaches it.
    unplug();
    plug();
    client_.bufferSizes.clear();
    Send(DBT_DEVICEARRIVAL);
    const std::vector<Call> again = client_.take();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].event, kDeviceArrival);
    EXPECT_EQ(again[1], again[0]);
    EXPECT_EQ(client_.bufferSizes, (std::vector<ULONG>{256, 256}));
    EXPECT_TRUE(again[0].link->checkInterface(1, 0));

    stopDeviceListener();
    EXPECT_EQ(Window(), nullptr);
    EXPECT_TRUE(client_.take().empty());
}

// At the start with a device present the client hears the initial check and then an arrival; a
// second start while the window exists does nothing; a stopped listener starts again.
TEST_F(DeviceListenerTest, InitialCheckSecondStartAndRestart) {
    plug();
    start();
    std::vector<Call> calls = client_.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].event, kDeviceInitialCheck);
    EXPECT_EQ(calls[1].event, kDeviceArrival);
    EXPECT_EQ(calls[1].link, calls[0].link);
    const HWND window = Window();

    Client other;
    startDeviceListener(&OnDevice, &other, kQuietClass);
    EXPECT_TRUE(other.calls.empty());
    EXPECT_EQ(Window(), window);

    stopDeviceListener();
    EXPECT_FALSE(IsWindow(window));
    start();
    calls = client_.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].event, kDeviceInitialCheck);
    EXPECT_EQ(client_.bufferSizes.back(), 256u);
    ASSERT_NE(Window(), nullptr);

    // Stopped with the device present: its handle is closed, so that the device can go.
    stopDeviceListener();
    pullPlug();
    EXPECT_TRUE(Removed());
}

// With two devices, losing one hands the link over again on the one left.
TEST_F(DeviceListenerTest, RemovalOfOneOfTwoDevices) {
    plug(1);
    plug(2);
    start();
    CDriverLink* link = client_.take().at(0).link;
    EXPECT_EQ(link->count, 2);

    pullPlug(2);
    Send(DBT_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(client_.take(), (std::vector<Call>{{link, kDeviceRemoval}, {link, kDeviceRemoval}}));
    EXPECT_EQ(link->count, 1);
    EXPECT_EQ(link->selectedDevice(), 0);
    EXPECT_EQ(client_.bufferSizes.back(), 256u);
    EXPECT_TRUE(Removed(2));
}

// A device that went and came back without the removal being heard: the arrival finds the link's
// handle dead and discovers again.
TEST_F(DeviceListenerTest, AnArrivalAfterAnUnheardRemoval) {
    plug();
    start();
    CDriverLink* link = client_.take().at(0).link;
    pullPlug();
    unplug();
    plug(2);
    Send(DBT_DEVICEARRIVAL);
    EXPECT_EQ(client_.take(), (std::vector<Call>{{link, kDeviceArrival}, {link, kDeviceArrival}}));
    EXPECT_EQ(client_.bufferSizes.back(), 256u);
    EXPECT_TRUE(Removed(1)); // the dead handle was closed
}

// A client that stops the listener from its callback at removal.
TEST_F(DeviceListenerTest, StoppedFromTheRemovalCallback) {
    plug();
    start();
    client_.take();
    client_.stopOnRemoval = true;
    pullPlug();
    Send(DBT_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(client_.take().size(), 1u);
    EXPECT_EQ(Window(), nullptr);
    EXPECT_TRUE(Removed());
}

// A client that keeps its own reference keeps the object after the listener let go of it (closed).
TEST_F(DeviceListenerTest, AClientsOwnReferenceOutlivesTheListener) {
    plug();
    start();
    CDriverLink* link = client_.take().at(0).link;
    link->retain();
    stopDeviceListener();
    EXPECT_EQ(link->refcount, 1u);
    EXPECT_EQ(link->count, 0);
    EXPECT_EQ(link->open(), 1); // still usable by its owner
    link->closeAll();
    link->release();
}

// The listener on a thread of the client that serves its messages, registered for the control
// interfaces: the system's broadcasts of the arrival (once the device has started) and of the removal
// reach it, and it takes up and lets go of the device.
TEST_F(DeviceListenerTest, TheSystemsRemovalBroadcastReachesIt) {
    guitest::GuiThread thread(process_);
    thread.run([this] { startDeviceListener(&OnDevice, &client_, GUID_DEVINTERFACE_CONTROL); });
    plug();
    thread.run([] {}); // the broadcast has been served
    const std::vector<Call> calls = client_.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].event, kDeviceArrival);
    pullPlug();
    EXPECT_EQ(client_.take(), (std::vector<Call>{{calls[0].link, kDeviceRemoval}}));
    EXPECT_TRUE(Removed());
    thread.run([] { stopDeviceListener(); });
    thread.stop();
}

TEST_F(DeviceListenerTest, OtherEventsOnlyNameThemselvesToTheDebugger) {
    start();
    sim::program::takeDebugOutput();
    const struct {
        WPARAM event;
        const char* line; // null: nothing written
    } table[] = {
        {DBT_QUERYCHANGECONFIG, "DBT_QUERYCHANGECONFIG\n"},
        {DBT_CONFIGCHANGED, "DBT_CONFIGCHANGED\n"},
        {DBT_CONFIGCHANGECANCELED, "DBT_CONFIGCHANGECANCELED\n"},
        {DBT_DEVICEQUERYREMOVEFAILED, "DBT_DEVICEQUERYREMOVEFAILED\n"},
        {DBT_DEVICEREMOVEPENDING, "DBT_DEVICEREMOVEPENDING\n"},
        {DBT_DEVICETYPESPECIFIC, "DBT_DEVICETYPESPECIFIC\n"},
        {DBT_USERDEFINED, "DBT_USERDEFINED\n"},
        {DBT_DEVICEQUERYREMOVE, nullptr},
        {0x0007, nullptr},
    };
    for (const auto& row : table) {
        Send(row.event);
        std::string written;
        for (const sim::program::DebugLine& line : sim::program::takeDebugOutput())
            written += line.text;
        EXPECT_EQ(written, row.line != nullptr ? row.line : "") << row.event;
    }
    EXPECT_TRUE(client_.take().empty());
}

} // namespace
} // namespace linktest

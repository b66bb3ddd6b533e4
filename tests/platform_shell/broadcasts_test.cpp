// What the machine tells programs' windows: device interface arrivals and removals to the windows
// registered for them, sleep and resume to every top-level window, and the end of the session, which
// one window may cancel.
#include "tests/platform_shell/shell_fixture.h"

#include "common/control_interface.h"
#include "platform/kernel/pnp.h"
#include "platform/sim/power.h"
#include "tests/platform_win32/fake_control_device.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace shelltest {
namespace {

using ::testing::ElementsAre;

constexpr GUID kOtherClass = {0x1234abcd, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};

DEV_BROADCAST_DEVICEINTERFACE_W FilterFor(const GUID& interfaceClass) {
    DEV_BROADCAST_DEVICEINTERFACE_W f{};
    f.dbcc_size = sizeof f;
    f.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    f.dbcc_classguid = interfaceClass;
    return f;
}

// A device change as a window saw it, copied while the record was valid.
struct SeenChange {
    HWND window;
    WPARAM event;
    DWORD size;
    DWORD type;
    GUID interfaceClass;
    std::u16string name;
};

class BroadcastsTest : public ShellTest {
protected:
    // Makes window keep a copy of every WM_DEVICECHANGE record it receives.
    void watchChanges(HWND window) {
        answer(window, WM_DEVICECHANGE, [this, window](WPARAM event, LPARAM record) -> LRESULT {
            const auto* r = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(record);
            changes_.push_back(
                {window, event, r->dbcc_size, r->dbcc_devicetype, r->dbcc_classguid, r->dbcc_name});
            return 0;
        });
    }
    std::vector<HWND> windowsThatSaw(WPARAM event) {
        std::vector<HWND> out;
        for (const SeenChange& c : std::exchange(changes_, {}))
            if (c.event == event)
                out.push_back(c.window);
        return out;
    }
    std::vector<SeenChange> changes_;
};

TEST_F(BroadcastsTest, InterfaceArrivalsAndRemovalsReachTheWindowsRegisteredForThem) {
    const HWND control = make(u"control"), other = make(u"other"), every = make(u"every"),
               none = make(u"none");
    for (HWND w : {control, other, every, none})
        watchChanges(w);
    DEV_BROADCAST_DEVICEINTERFACE_W filter = FilterFor(GUID_DEVINTERFACE_CONTROL);
    const HDEVNOTIFY forControl = RegisterDeviceNotificationW(control, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(forControl, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_W otherFilter = FilterFor(kOtherClass);
    ASSERT_NE(RegisterDeviceNotificationW(other, &otherFilter, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    ASSERT_NE(RegisterDeviceNotificationW(every, &otherFilter, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES), nullptr);

    fakedev::Devices devices;
    const int device = devices.add(GUID_DEVINTERFACE_CONTROL);
    ASSERT_EQ(changes_.size(), 2u);
    const SeenChange arrival = changes_[0];
    EXPECT_EQ(arrival.window, control) << "in the order of registration";
    EXPECT_EQ(arrival.type, DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_TRUE(IsEqualGUID(arrival.interfaceClass, GUID_DEVINTERFACE_CONTROL));
    EXPECT_EQ(arrival.name, devices.widePath(device));
    EXPECT_EQ(arrival.size, 28 + (arrival.name.size() + 1) * 2);
    EXPECT_THAT(windowsThatSaw(DBT_DEVICEARRIVAL), ElementsAre(control, every));

    devices.disable(device);
    EXPECT_THAT(windowsThatSaw(DBT_DEVICEREMOVECOMPLETE), ElementsAre(control, every));

    // Registrations end when unregistered and when their window goes.
    EXPECT_TRUE(UnregisterDeviceNotification(forControl));
    EXPECT_FALSE(UnregisterDeviceNotification(forControl));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    DestroyWindow(every);
    devices.add(kOtherClass);
    EXPECT_THAT(windowsThatSaw(DBT_DEVICEARRIVAL), ElementsAre(other));
    devices.removeAll();
    EXPECT_THAT(windowsThatSaw(DBT_DEVICEREMOVECOMPLETE), ElementsAre(other))
        << "a removed device's interfaces";
}

TEST_F(BroadcastsTest, RegistrationsRefuseBadFiltersFlagsAndWindows) {
    const HWND window = make();
    DEV_BROADCAST_DEVICEINTERFACE_W good = FilterFor(GUID_DEVINTERFACE_CONTROL);
    DEV_BROADCAST_DEVICEINTERFACE_W small = good, port = good;
    small.dbcc_size = 12;
    port.dbcc_devicetype = DBT_DEVTYP_PORT;
    struct Case {
        const char* what;
        HWND recipient;
        void* filter;
        DWORD flags;
        DWORD error;
    };
    const Case cases[] = {
        {"no filter", window, nullptr, 0, ERROR_INVALID_DATA},
        {"a record too small", window, &small, 0, ERROR_INVALID_DATA},
        {"a port record", window, &port, 0, ERROR_INVALID_DATA},
        {"a service handle", window, &good, 1, ERROR_INVALID_FLAGS},
        {"no window", reinterpret_cast<HWND>(0x4242), &good, 0, ERROR_INVALID_WINDOW_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_EQ(RegisterDeviceNotificationW(c.recipient, c.filter, c.flags), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_FALSE(UnregisterDeviceNotification(nullptr));
}

TEST_F(BroadcastsTest, SleepAndResumeReachEveryTopLevelWindowHiddenOnesToo) {
    const HWND shown = make(u"shown", WS_POPUP | WS_VISIBLE), hidden = make(u"hidden");
    const HWND child = CreateWindowExW(0, u"Shell", u"child", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, shown,
                                       nullptr, TestInstance(), nullptr);
    ASSERT_EQ(sim::power::sleep(), STATUS_SUCCESS);
    const std::vector<Received> asleep = take(WM_POWERBROADCAST);
    ASSERT_EQ(asleep.size(), 2u) << "not to children";
    for (const Received& r : asleep) {
        EXPECT_TRUE(r.window == shown || r.window == hidden);
        EXPECT_EQ(r.wParam, PBT_APMSUSPEND);
    }
    EXPECT_EQ(sim::power::sleep(), STATUS_INVALID_DEVICE_STATE) << "asleep already";
    EXPECT_TRUE(take(WM_POWERBROADCAST).empty());

    ASSERT_EQ(sim::power::resume(), STATUS_SUCCESS);
    const std::vector<Received> awake = take(WM_POWERBROADCAST);
    ASSERT_EQ(awake.size(), 4u);
    std::vector<WPARAM> ofHidden;
    for (const Received& r : awake)
        if (r.window == hidden)
            ofHidden.push_back(r.wParam);
    EXPECT_THAT(ofHidden, ElementsAre(PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND));
    EXPECT_EQ(sim::power::resume(), STATUS_INVALID_DEVICE_STATE) << "awake already";
    EXPECT_TRUE(take(WM_POWERBROADCAST).empty());
    DestroyWindow(child);
}

TEST_F(BroadcastsTest, OneWindowCancelsTheEndOfTheSessionForThoseAlreadyAsked) {
    const HWND windows[] = {make(u"a"), make(u"b"), make(u"c")};
    const HWND refuser = windows[1];
    answer(refuser, WM_QUERYENDSESSION, [](WPARAM, LPARAM) -> LRESULT { return FALSE; });
    EXPECT_FALSE(sim::desktop::endSession(true));
    const std::vector<Received> asked = take(WM_QUERYENDSESSION);
    const std::vector<Received> told = take(WM_ENDSESSION);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().window, refuser) << "nobody is asked after the refusal";
    ASSERT_EQ(told.size(), asked.size());
    for (std::size_t n = 0; n < asked.size(); ++n) {
        EXPECT_EQ(asked[n].lParam, ENDSESSION_LOGOFF);
        EXPECT_EQ(told[n].window, asked[n].window);
        EXPECT_EQ(told[n].wParam, static_cast<WPARAM>(FALSE));
    }

    // Without a refusal, every window is asked, then told it ends.
    answer(refuser, WM_QUERYENDSESSION, [](WPARAM, LPARAM) -> LRESULT { return TRUE; });
    EXPECT_TRUE(sim::desktop::endSession());
    EXPECT_EQ(take(WM_QUERYENDSESSION).size(), 3u);
    const std::vector<Received> ended = take(WM_ENDSESSION);
    ASSERT_EQ(ended.size(), 3u);
    for (const Received& r : ended) {
        EXPECT_EQ(r.wParam, static_cast<WPARAM>(TRUE));
        EXPECT_EQ(r.lParam, 0);
    }
    for (HWND w : windows)
        EXPECT_TRUE(IsWindow(w)) << "programs keep running";
}

} // namespace
} // namespace shelltest

// What the machine tells programs' windows: device interface arrivals and removals to the windows
// registered for them, sleep and resume to every top-level window, and the end of the session, which
// one window may cancel.
#include "tests/platform_shell/shell_fixture.h"

#include "common/control_interface.h"
#include "platform/kernel/pnp.h"
#include "platform/sim/clock.h"
#include "platform/sim/power.h"
#include "tests/platform_win32/fake_control_device.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace shelltest {
namespace {

using ::testing::ElementsAre;

// These tests drive the simulated devices, power and session, then compare the messages that
// reached the windows with what was expected. The device tests register windows before a device is
// added, since a window hears of changes made after its registration; watchChanges copies the
// records into changes_ and windowsThatSaw drains them. The sleep and session tests read the
// fixture's own record through take instead, which also empties what it returns, so a later check
// starts fresh.
constexpr GUID kOtherClass = {0x1234abcd, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};

// The filter starts out zeroed, so the name is empty and matching rests on the class alone. Tests
// for refusals copy a filter made here and spoil a single field.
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
    // This is the size the record claims for itself, kept so that a test can hold it against the
    // length of the name copied beside it.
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
            // The name is copied into a string here because the record belongs to the sender and
            // need not outlive this call.
            changes_.push_back(
                {window, event, r->dbcc_size, r->dbcc_devicetype, r->dbcc_classguid, r->dbcc_name});
            return 0;
        });
    }
    // Swapping changes_ for an empty list means a call reports what came since the previous one.
    // Records of other events are dropped with the rest, so a test that needs a record's fields
    // must copy them before calling this.
    std::vector<HWND> windowsThatSaw(WPARAM event) {
        std::vector<HWND> out;
        for (const SeenChange& c : std::exchange(changes_, {}))
            if (c.event == event)
                out.push_back(c.window);
        return out;
    }
    // Entries stand in the order of delivery. There is no lock: a window's procedure runs on the
    // thread that made the window, so watched windows belong on the test's thread.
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
    // The same filter serves two registrations: for "other" its class decides, while
    // DEVICE_NOTIFY_ALL_INTERFACE_CLASSES makes "every" hear of other classes too. The window
    // "none" is watched but never registered, so a broadcast to unregistered windows would show up
    // as an extra entry.
    DEV_BROADCAST_DEVICEINTERFACE_W otherFilter = FilterFor(kOtherClass);
    ASSERT_NE(RegisterDeviceNotificationW(other, &otherFilter, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    ASSERT_NE(RegisterDeviceNotificationW(every, &otherFilter, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES), nullptr);

    fakedev::Devices devices;
    const int device = devices.add(GUID_DEVINTERFACE_CONTROL);
    ASSERT_EQ(changes_.size(), 2u);
    // A copy is taken because the windowsThatSaw call below empties changes_.
    const SeenChange arrival = changes_[0];
    EXPECT_EQ(arrival.window, control) << "in the order of registration";
    EXPECT_EQ(arrival.type, DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_TRUE(IsEqualGUID(arrival.interfaceClass, GUID_DEVINTERFACE_CONTROL));
    EXPECT_EQ(arrival.name, devices.widePath(device));
    // The fields before the name take 28 bytes: three DWORDs (12) and the GUID (16). The name
    // follows with its terminator at 2 bytes a character, so a name of 10 characters gives 28 + 22
    // = 50.
    EXPECT_EQ(arrival.size, 28 + (arrival.name.size() + 1) * 2);
    EXPECT_THAT(windowsThatSaw(DBT_DEVICEARRIVAL), ElementsAre(control, every));

    devices.disable(device);
    EXPECT_THAT(windowsThatSaw(DBT_DEVICEREMOVECOMPLETE), ElementsAre(control, every));

    // Registrations end when unregistered and when their window goes.
    EXPECT_TRUE(UnregisterDeviceNotification(forControl));
    EXPECT_FALSE(UnregisterDeviceNotification(forControl));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // With control unregistered and "every" destroyed, the registration of "other" is the one
    // left, and the new device is of its class.
    DestroyWindow(every);
    devices.add(kOtherClass);
    EXPECT_THAT(windowsThatSaw(DBT_DEVICEARRIVAL), ElementsAre(other));
    devices.removeAll();
    EXPECT_THAT(windowsThatSaw(DBT_DEVICEREMOVECOMPLETE), ElementsAre(other))
        << "a removed device's interfaces";
}

// A removal made on a thread of no process does not wait on a window whose procedure does not return:
// past the system's wait it goes on to the next window, and the held window still reads the whole
// record once it is let go, after the sender and its record are gone.
TEST_F(BroadcastsTest, AWindowThatDoesNotAnswerHoldsARemovalUpOnlyForTheSystemsWait) {
    // These flags are shared between the held window's thread and the test's, hence atomic. While
    // hold is false the window answers at once, which lets the arrival below pass without delay.
    std::atomic<bool> hold{false}, entered{false}, release{false};
    std::optional<SeenChange> held; // written on the held window's thread once released
    std::promise<HWND> made;
    std::future<HWND> madeWindow = made.get_future();
    std::thread heldThread = sim::process::startThread(process_, [&] {
        const HWND w = make(u"held");
        answer(w, WM_DEVICECHANGE, [&, w](WPARAM event, LPARAM record) -> LRESULT {
            if (!hold)
                return 0;
            entered = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The record is read after the wait on purpose: by then the sender has given up, so
            // this works only if the receiving side has a record of its own.
            const auto* r = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(record);
            held = SeenChange{w, event, r->dbcc_size, r->dbcc_devicetype, r->dbcc_classguid, r->dbcc_name};
            return 0;
        });
        answer(w, WM_CLOSE, [w](WPARAM, LPARAM) -> LRESULT {
            DestroyWindow(w);
            // This ends the message loop below, without which the join at the end of the test
            // would not return.
            PostQuitMessage(0);
            return 0;
        });
        DEV_BROADCAST_DEVICEINTERFACE_W filter = FilterFor(GUID_DEVINTERFACE_CONTROL);
        EXPECT_NE(RegisterDeviceNotificationW(w, &filter, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
        // The window is handed over after its registration. The test's thread waits for it before
        // registering the next window, so the held one comes first in the order of delivery and
        // really stands in the way.
        made.set_value(w);
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0)
            DispatchMessageW(&m);
    });
    const HWND heldWindow = madeWindow.get();
    const HWND next = make(u"next");
    watchChanges(next);
    DEV_BROADCAST_DEVICEINTERFACE_W filter = FilterFor(GUID_DEVINTERFACE_CONTROL);
    EXPECT_NE(RegisterDeviceNotificationW(next, &filter, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);

    fakedev::Devices devices;
    const int device = devices.add(GUID_DEVINTERFACE_CONTROL);
    EXPECT_THAT(windowsThatSaw(DBT_DEVICEARRIVAL), ElementsAre(next));

    // It must be set before the removal starts, or the held window could answer the removal at
    // once and nothing would be waited for.
    hold = true;
    std::atomic<bool> done{false};
    // The removal needs a thread of its own because the next window belongs to the test's thread,
    // which has to keep pumping for that window to answer. A plain std::thread is used so that the
    // sender belongs to no simulated process.
    std::thread system([&] {
        devices.disable(device);
        done = true;
    });
    while (!done) { // serves the next window while the clock runs out the wait on the held one
        pump();
        // The system's wait runs on the simulated clock, so it expires only as the clock is moved.
        // The short real sleep after it lets the other threads run.
        sim::clock::advance(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    system.join();
    pump();
    EXPECT_TRUE(entered);
    // Reading held here does not race with its writer, which cannot get past its loop until
    // release is set.
    EXPECT_FALSE(held.has_value()) << "still in its procedure";
    EXPECT_THAT(windowsThatSaw(DBT_DEVICEREMOVECOMPLETE), ElementsAre(next));

    release = true;
    // The close is posted to the thread that is still inside the device change, so it is handled
    // after that procedure has returned and written held.
    PostMessageW(heldWindow, WM_CLOSE, 0, 0);
    // The join orders the write of held before the reads below.
    heldThread.join();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->event, DBT_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(held->type, DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_TRUE(IsEqualGUID(held->interfaceClass, GUID_DEVINTERFACE_CONTROL));
    EXPECT_EQ(held->name, devices.widePath(device));
    EXPECT_EQ(held->size, 28 + (held->name.size() + 1) * 2);
}

TEST_F(BroadcastsTest, RegistrationsRefuseBadFiltersFlagsAndWindows) {
    const HWND window = make();
    DEV_BROADCAST_DEVICEINTERFACE_W good = FilterFor(GUID_DEVINTERFACE_CONTROL);
    DEV_BROADCAST_DEVICEINTERFACE_W small = good, port = good;
    // Twelve bytes cover just the three DWORDs common to device broadcast records, which leaves no
    // room for the class.
    small.dbcc_size = 12;
    port.dbcc_devicetype = DBT_DEVTYP_PORT;
    struct Case {
        const char* what;
        HWND recipient;
        void* filter;
        DWORD flags;
        DWORD error;
    };
    // A row spoils one thing and keeps the rest valid, so the expected error can come from that
    // alone. Flag 1 is DEVICE_NOTIFY_SERVICE_HANDLE.
    const Case cases[] = {
        {"no filter", window, nullptr, 0, ERROR_INVALID_DATA},
        {"a record too small", window, &small, 0, ERROR_INVALID_DATA},
        {"a port record", window, &port, 0, ERROR_INVALID_DATA},
        {"a service handle", window, &good, 1, ERROR_INVALID_FLAGS},
        {"no window", reinterpret_cast<HWND>(0x4242), &good, 0, ERROR_INVALID_WINDOW_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Several rows expect the same error, so the last error is cleared to keep one row's value
        // from passing for the next.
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
    // Two windows get two messages apiece. The order between the windows is left open; the order
    // within one is checked on the hidden window, where the automatic resume comes first.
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
    // The order in which windows are asked is not assumed. If it were a, b, c, then a and b would
    // be asked, b would refuse, both would be told FALSE, and c would hear nothing.
    const HWND windows[] = {make(u"a"), make(u"b"), make(u"c")};
    const HWND refuser = windows[1];
    answer(refuser, WM_QUERYENDSESSION, [](WPARAM, LPARAM) -> LRESULT { return FALSE; });
    EXPECT_FALSE(sim::desktop::endSession(true));
    const std::vector<Received> asked = take(WM_QUERYENDSESSION);
    const std::vector<Received> told = take(WM_ENDSESSION);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().window, refuser) << "nobody is asked after the refusal";
    // Equal sizes here make the indexing of told in the loop valid, and show that a window that
    // was not asked is not told either.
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

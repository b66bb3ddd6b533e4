// The fixture of the desktop's tests: a booted machine (test clock), one user process ("app") that the
// test thread runs in, a window class whose procedure records what each window receives, and a second
// GUI thread of the same process on demand. TearDown checks that the desktop is empty once the process
// has exited.
#pragma once

#include "tests/support/machine_test.h"

#include "platform/sim/clock.h"
#include "platform/sim/desktop.h"
#include "platform/sim/process.h"
#include "platform/win32/windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace guitest {

// One message a recording window received.
struct Received {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD thread; // the thread the procedure ran on
    DWORD timeMs; // the machine clock then
};

// What the recording windows received, in order, from every thread.
class Journal {
public:
    void add(const Received& r) {
        std::lock_guard lock(lock_);
        entries_.push_back(r);
    }
    std::vector<Received> take() {
        std::lock_guard lock(lock_);
        return std::exchange(entries_, {});
    }
    // The messages among `wanted` that took, as (window, message) pairs in order.
    std::vector<std::pair<HWND, UINT>> take(const std::vector<UINT>& wanted) {
        std::vector<std::pair<HWND, UINT>> out;
        for (const Received& r : take())
            if (std::find(wanted.begin(), wanted.end(), r.message) != wanted.end())
                out.emplace_back(r.window, r.message);
        return out;
    }

private:
    std::mutex lock_;
    std::vector<Received> entries_;
};

Journal& TheJournal();

// The recording procedure: records every message, answers WM_APP + 1 with wParam * 2, runs the
// function an WM_APP + 2 carries in lParam, and leaves the rest to DefWindowProcW.
LRESULT CALLBACK RecordingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
inline constexpr UINT kDouble = WM_APP + 1;
inline constexpr UINT kRun = WM_APP + 2;

inline HINSTANCE TestInstance() {
    return reinterpret_cast<HINSTANCE>(0x400000);
}

// Registers a recording class of the calling process; answers its atom.
ATOM RegisterRecordingClass(LPCWSTR name, UINT style = 0, HCURSOR cursor = nullptr);

// A GUI thread of a process: it makes a hidden helper window of class "Helper" and serves its queue
// until destroyed. run() executes a function on it (sent to the helper: the caller waits, its own queue
// served meanwhile).
class GuiThread {
public:
    explicit GuiThread(PEPROCESS process);
    ~GuiThread();
    GuiThread(const GuiThread&) = delete;
    GuiThread& operator=(const GuiThread&) = delete;

    void run(const std::function<void()>& fn);
    HWND helper() const { return helper_; }
    // Ends the thread's loop (WM_CLOSE to the helper) and joins it.
    void stop();

private:
    std::thread thread_;
    HWND helper_ = nullptr;
};

class GuiTest : public veska::test::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A window of the recording class "Rec" (registered at SetUp) on the calling thread.
    HWND make(LPCWSTR title, DWORD style, int x, int y, int width, int height, HWND parent = nullptr,
              UINT_PTR id = 0);
    // Serves the calling thread's queue until it is empty.
    static void pump();

    PEPROCESS process_ = nullptr;
    std::optional<sim::process::ScopedCurrent> current_;
};

} // namespace guitest

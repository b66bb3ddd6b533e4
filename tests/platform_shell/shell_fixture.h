// The fixture of the shell's tests: a booted machine (test clock), one user process ("app") that the
// test thread runs in, and a window class "Shell" whose windows record every message they receive
// (with the thread it arrived on) and leave it to DefWindowProcW, unless the test gave the window an
// answer of its own for that message.
#pragma once

#include "tests/support/machine_test.h"

#include "platform/sim/desktop.h"
#include "platform/sim/desktop_shell.h"
#include "platform/sim/process.h"
#include "platform/win32/windows.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace shelltest {

struct Received {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD thread;
};

// What the windows received and how they answer; shared by every thread.
struct Journal {
    std::mutex lock;
    std::vector<Received> received;
    // Answers by (window, message); the function sees the message's parameters.
    std::map<std::pair<HWND, UINT>, std::function<LRESULT(WPARAM, LPARAM)>> answers;
};
inline Journal& TheJournal() {
    static Journal j;
    return j;
}

inline LRESULT CALLBACK ShellProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Journal& j = TheJournal();
    std::function<LRESULT(WPARAM, LPARAM)> answer;
    {
        std::lock_guard lock(j.lock);
        j.received.push_back({window, message, wParam, lParam, GetCurrentThreadId()});
        auto it = j.answers.find({window, message});
        if (it != j.answers.end())
            answer = it->second;
    }
    return answer ? answer(wParam, lParam) : DefWindowProcW(window, message, wParam, lParam);
}

inline HINSTANCE TestInstance() {
    return reinterpret_cast<HINSTANCE>(0x400000);
}

// The image with the panel's resources (loaded once per test program).
inline HINSTANCE PanelResources() {
    static void* image = dlopen(SHELL_TEST_IMAGE_DIR "/libshell_test_program.so", RTLD_NOW | RTLD_LOCAL);
    return static_cast<HINSTANCE>(image);
}

class ShellTest : public veska::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        process_ = sim::process::create("app");
        current_.emplace(process_);
        WNDCLASSEXW c{};
        c.cbSize = sizeof c;
        c.lpfnWndProc = &ShellProcedure;
        c.hInstance = TestInstance();
        c.lpszClassName = u"Shell";
        ASSERT_NE(RegisterClassExW(&c), 0);
    }
    void TearDown() override {
        {
            std::lock_guard lock(TheJournal().lock);
            TheJournal().received.clear();
            TheJournal().answers.clear();
        }
        current_.reset();
        sim::process::exitProcess(process_);
        MachineTest::TearDown();
    }

    static HWND make(LPCWSTR title = u"shell", DWORD style = WS_POPUP | WS_CAPTION) {
        return CreateWindowExW(0, u"Shell", title, style, 10, 10, 200, 150, nullptr, nullptr, TestInstance(),
                               nullptr);
    }
    static void answer(HWND window, UINT message, std::function<LRESULT(WPARAM, LPARAM)> fn) {
        std::lock_guard lock(TheJournal().lock);
        TheJournal().answers[{window, message}] = std::move(fn);
    }
    // The messages of that number received so far (taken out of the journal).
    static std::vector<Received> take(UINT message) {
        std::lock_guard lock(TheJournal().lock);
        std::vector<Received> out, rest;
        for (const Received& r : TheJournal().received)
            (r.message == message ? out : rest).push_back(r);
        TheJournal().received = std::move(rest);
        return out;
    }
    // Serves the calling thread's queue until it is empty.
    static void pump() {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&m);
    }

    PEPROCESS process_ = nullptr;
    std::optional<sim::process::ScopedCurrent> current_;
};

} // namespace shelltest

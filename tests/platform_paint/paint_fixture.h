// The fixture of the painting tests: a booted machine (test clock), one user process ("app") the test
// thread runs in, and a window class "Paint" whose windows do what the test gives each of them for
// WM_PAINT and WM_ERASEBKGND (DefWindowProcW when it gives nothing). The test thread serves the
// windows' queue with pump(). TearDown fails the test when the process leaves GDI objects alive.
#pragma once

#include "tests/support/machine_test.h"

#include "platform/sim/desktop.h"
#include "platform/sim/desktop_pixels.h"
#include "platform/sim/gdi.h"
#include "platform/sim/process.h"
#include "platform/win32/windows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace painttest {

// Pixel values as pictures hold them: 0x00RRGGBB.
inline constexpr std::uint32_t kWhite = 0xFFFFFF, kBlack = 0x000000, kRed = 0xFF0000, kGreen = 0x00FF00,
                               kBlue = 0x0000FF;

struct Behaviour {
    std::function<void(HWND, const PAINTSTRUCT&)> paint; // between BeginPaint and EndPaint
    std::function<LRESULT(HWND, HDC)> erase;
};

inline Behaviour Paints(std::function<void(HWND, const PAINTSTRUCT&)> paint) {
    Behaviour b;
    b.paint = std::move(paint);
    return b;
}

inline std::map<HWND, Behaviour>& Behaviours() {
    static std::map<HWND, Behaviour> behaviours;
    return behaviours;
}

inline LRESULT CALLBACK PaintProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto it = Behaviours().find(window);
    if (it != Behaviours().end()) {
        if (message == WM_PAINT && it->second.paint) {
            PAINTSTRUCT ps;
            BeginPaint(window, &ps);
            it->second.paint(window, ps);
            EndPaint(window, &ps);
            return 0;
        }
        if (message == WM_ERASEBKGND && it->second.erase)
            return it->second.erase(window, reinterpret_cast<HDC>(wParam));
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

inline HINSTANCE TestInstance() {
    return reinterpret_cast<HINSTANCE>(0x400000);
}

// A rectangle filled with a colour through a DC (a brush made and deleted on the way).
inline void Fill(HDC dc, RECT r, COLORREF color) {
    HBRUSH brush = CreateSolidBrush(color);
    FillRect(dc, &r, brush);
    DeleteObject(brush);
}

inline COLORREF Ref(std::uint32_t pixel) {
    return RGB(static_cast<BYTE>(pixel >> 16), static_cast<BYTE>(pixel >> 8), static_cast<BYTE>(pixel));
}

class PaintTest : public veska::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        process_ = sim::process::create("app");
        current_.emplace(process_);
        ASSERT_TRUE(registerClass(u"Paint", reinterpret_cast<HBRUSH>(std::intptr_t{COLOR_WINDOW + 1})));
    }
    void TearDown() override {
        Behaviours().clear();
        const sim::gdi::Live left = sim::gdi::live(process_);
        EXPECT_EQ(left.total(), 0u) << "dcs " << left.dcs << " bitmaps " << left.bitmaps << " brushes "
                                    << left.brushes << " pens " << left.pens << " fonts " << left.fonts;
        current_.reset();
        sim::process::exitProcess(process_);
        MachineTest::TearDown();
    }

    static bool registerClass(LPCWSTR name, HBRUSH background) {
        WNDCLASSEXW c{};
        c.cbSize = sizeof c;
        c.lpfnWndProc = &PaintProcedure;
        c.hInstance = TestInstance();
        c.hbrBackground = background;
        c.lpszClassName = name;
        return RegisterClassExW(&c) != 0;
    }

    // A hidden window of the class (default "Paint") with its behaviour; show it with ShowWindow.
    static HWND make(DWORD style, RECT r, HWND parent = nullptr, Behaviour behaviour = {},
                     LPCWSTR title = u"", LPCWSTR className = u"Paint") {
        HWND w = CreateWindowExW(0, className, title, style & ~WS_VISIBLE, r.left, r.top, r.right - r.left,
                                 r.bottom - r.top, parent, nullptr, TestInstance(), nullptr);
        if (w != nullptr)
            Behaviours()[w] = std::move(behaviour);
        return w;
    }

    // Serves the calling thread's queue until it is empty.
    static void pump() {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&m);
    }

    static sim::gdi::Image client(HWND window) { return sim::desktop::clientImage(window).value(); }

    PEPROCESS process_ = nullptr;
    std::optional<sim::process::ScopedCurrent> current_;
};

} // namespace painttest

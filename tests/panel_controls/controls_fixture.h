// The fixture of the control library's tests: a booted machine (test clock) with one user process
// ("panel") the test thread runs in, the library started with the test image's resources, and a host
// window like the panel's main window: 228 x 290 client pixels at (100, 100) of the screen, painted from
// "IDB_BAK_REV_A", which is also the library's host background. The host records the notifications its
// controls post (and, for each WM_VSCROLL and WM_HSCROLL, the sender's SBM_GETPOS as it answers then).
// TearDown shuts the library down and fails the test when the process leaves GDI objects alive.
//
// Pictures: Expected... helpers build what a control should show from the pixels of its bitmaps.
#pragma once

#include "tests/support/machine_test.h"

#include "panel/controls/bitmap_cache.h"
#include "panel/controls/control_library.h"
#include "platform/sim/desktop.h"
#include "platform/sim/desktop_pixels.h"
#include "platform/sim/gdi.h"
#include "platform/sim/message_boxes.h"
#include "platform/sim/process.h"
#include "platform/win32/windows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace controlstest {

using sim::gdi::Image;

// A message the host received from a control.
struct Note {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT positions; // WM_VSCROLL, WM_HSCROLL: the sender's SBM_GETPOS when the host took it
    bool operator==(const Note&) const = default;
};
void PrintTo(const Note& note, std::ostream* out);

// Where the panel's strips put their controls on the host's client area.
inline constexpr POINT kFaderAt{45, 64};
inline constexpr SIZE kFaderSize{29, 164};
inline constexpr POINT kMeterAt{34, 72};
inline constexpr SIZE kMeterSize{9, 145};
inline constexpr POINT kTextAt{40, 231};
inline constexpr POINT kToggleAt{42, 258};

class ControlsTest : public veska::test::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    static HINSTANCE art() { return art_; }
    HWND host() const { return host_; }
    // The notifications the host received since the last call.
    static std::vector<Note> takeNotes();
    // Serves the calling thread's queue until it is empty.
    static void pump();
    // Sends a message and serves the queue after (repaints, posted notifications).
    static LRESULT send(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    // The panel's first strip fader (positions 0 .. maximum) over a snapshot of the host background.
    HWND makeFader(int id = 0x101, LONG maximum = 128, LPCWSTR meter = nullptr);

    // ---- pictures ----------------------------------------------------------------------------------
    static Image client(HWND window) { return sim::desktop::clientImage(window).value(); }
    static Image bitmap(LPCWSTR name);
    // The host background's pixels under a rectangle.
    static Image hostPart(POINT at, SIZE size);
    // Copies width x height of from (sourceX, sourceY) onto into at (x, y), clipped to both.
    static void blit(Image& into, const Image& from, int x, int y, int sourceX = 0, int sourceY = 0,
                     int width = -1, int height = -1);
    // A picture drawn over under: draw gets a memory DC holding a copy of it.
    static Image Drawn(const Image& under, const std::function<void(HDC)>& draw);
    // The library font's text (Arial, 14 pixels, normal weight) in color, centred on x with its top at y.
    static Image WithLabelText(const Image& under, const std::u16string& text, COLORREF color, int x, int y);
    // A picture of one colour.
    static Image Filled(int width, int height, COLORREF color);
    // Where two pictures differ (first pixel), or "" when they are equal.
    static std::string difference(const Image& actual, const Image& expected);

    PEPROCESS process_ = nullptr;
    std::optional<sim::process::ScopedCurrent> current_;
    HWND host_ = nullptr;
    bool libraryUp_ = false;

private:
    static inline HINSTANCE art_ = nullptr;
};

// COLORREF of a picture's pixel value (0x00RRGGBB).
inline COLORREF Ref(std::uint32_t pixel) {
    return RGB(static_cast<BYTE>(pixel >> 16), static_cast<BYTE>(pixel >> 8), static_cast<BYTE>(pixel));
}
// A picture's pixel value of a COLORREF.
inline std::uint32_t Pixel(COLORREF c) {
    return (std::uint32_t{GetRValue(c)} << 16) | (std::uint32_t{GetGValue(c)} << 8) | GetBValue(c);
}

} // namespace controlstest

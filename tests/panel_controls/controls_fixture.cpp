/*
 * Runs the control library inside a simulated process and collects what its controls do. SetUp
 * brings up the machine, the process, the library and the host window in that order, and TearDown
 * takes them down in reverse before it counts leftover GDI objects. Messages from the controls
 * reach HostProcedure, which stores them in a list that takeNotes hands to the test. The picture
 * helpers build expected images in memory, partly through the same GDI calls, and difference
 * compares them with what a window shows.
 */
#include "tests/panel_controls/controls_fixture.h"

#include "panel/controls/stereo_fader.h"
#include "platform/sim/clock.h"

#include <dlfcn.h>

#include <sstream>

namespace controlstest {
namespace {

// The window procedure is a plain callback without access to the fixture, so the list lives in a
// function static that it shares with takeNotes. It outlasts a single test, which is why TearDown
// clears it.
std::vector<Note>& Notes() {
    static std::vector<Note> notes;
    return notes;
}

LRESULT CALLBACK HostProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_COMMAND:
    case WM_LBUTTONDBLCLK:
        Notes().push_back({message, wParam, lParam, 0});
        return 0;
    case WM_VSCROLL:
    case WM_HSCROLL:
        // The position is asked for here, inside the message, because the sender may have moved on
        // by the time the test reads its notes.
        Notes().push_back(
            {message, wParam, lParam, SendMessageW(reinterpret_cast<HWND>(lParam), SBM_GETPOS, 0, 0)});
        return 0;
    case WM_PAINT: {
        // BeginPaint also validates the window. Without it WM_PAINT would keep coming back and
        // pump would not find an empty queue.
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(window, &ps);
        HDC source = CreateCompatibleDC(dc);
        // The instance comes from the window, since no fixture is at hand here. The bitmap belongs
        // to the cache, so it is only selected and put back, not deleted.
        HGDIOBJ old = SelectObject(
            source, loadBitmapCached(reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(window, GWLP_HINSTANCE)),
                                     u"IDB_BAK_REV_A"));
        BitBlt(dc, 0, 0, 228, 290, source, 0, 0, SRCCOPY);
        SelectObject(source, old);
        DeleteDC(source);
        EndPaint(window, &ps);
        return 0;
    }
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

} // namespace

// GoogleTest finds this by its name and argument type when a comparison of notes fails. The
// closing std::dec gives the stream back in decimal.
void PrintTo(const Note& note, std::ostream* out) {
    *out << std::hex << "{message 0x" << note.message << ", wParam 0x" << note.wParam << ", lParam 0x"
         << note.lParam << ", positions 0x" << note.positions << "}" << std::dec;
}

// The order matters: the library starts inside the current process, and the host window comes last
// because its painting draws on the library's bitmap cache. A failed ASSERT leaves this method
// early, yet GoogleTest still calls TearDown, hence the checks on host_ and libraryUp_ there.
void ControlsTest::SetUp() {
    MachineTest::SetUp();
    // The handle is static and stays open, so the image is loaded for the first test and reused by
    // later ones.
    if (art_ == nullptr)
        art_ = static_cast<HINSTANCE>(dlopen(CONTROLS_TEST_IMAGE, RTLD_NOW | RTLD_LOCAL));
    ASSERT_NE(art_, nullptr) << dlerror();
    process_ = sim::process::create("panel");
    current_.emplace(process_);
    initCustomControls(art_);
    // A test that shuts the library down itself sets this back to false, so that TearDown does not
    // do it twice.
    libraryUp_ = true;
    setControlBackground(loadBitmapCached(art_, u"IDB_BAK_REV_A"));

    WNDCLASSW host{};
    host.lpfnWndProc = HostProcedure;
    host.hInstance = art_;
    host.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    host.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<std::intptr_t>(COLOR_WINDOW + 1));
    host.lpszClassName = u"PanelHost";
    ASSERT_NE(RegisterClassW(&host), 0);
    // A popup without a border has a client area as large as the window, so the 228 x 290 here are
    // client pixels.
    host_ = CreateWindowExW(0, u"PanelHost", u"host", WS_POPUP, 100, 100, 228, 290, nullptr, nullptr, art_,
                            nullptr);
    ASSERT_NE(host_, nullptr);
    ShowWindow(host_, SW_SHOWNORMAL);
    // The first paint is served, then notes and message boxes from the start-up are thrown away,
    // so a test begins with empty records.
    pump();
    takeNotes();
    sim::desktop::takeMessageBoxes();
}

// The host goes first and takes its child controls with it, because UnregisterClassW fails while a
// window of the class exists and the controls need the library. The count follows the library's
// shut-down, when its cache and font should be gone, but precedes the end of the process it asks
// about.
void ControlsTest::TearDown() {
    if (host_ != nullptr)
        DestroyWindow(host_);
    UnregisterClassW(u"PanelHost", art_);
    if (libraryUp_)
        exitCustomControls();
    const sim::gdi::Live left = sim::gdi::live(process_);
    EXPECT_EQ(left.total(), 0u) << "dcs " << left.dcs << " bitmaps " << left.bitmaps << " brushes "
                                << left.brushes << " pens " << left.pens << " fonts " << left.fonts;
    Notes().clear();
    // The thread has to leave the process before that process ends.
    current_.reset();
    sim::process::exitProcess(process_);
    MachineTest::TearDown();
}

std::vector<Note> ControlsTest::takeNotes() {
    return std::exchange(Notes(), {});
}

// PeekMessageW returns at once when nothing is waiting, where GetMessageW would block the test.
// Without TranslateMessage, key messages produce no WM_CHAR.
void ControlsTest::pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&m);
}

LRESULT ControlsTest::send(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const LRESULT answer = SendMessageW(window, message, wParam, lParam);
    pump();
    return answer;
}

HWND ControlsTest::makeFader(int id, LONG maximum, LPCWSTR meter) {
    HWND fader =
        createDBLVS(art_, host_, id, kFaderAt.x, kFaderAt.y, kFaderSize.cx, kFaderSize.cy, 0, maximum,
                    nullptr, u"IDB_FADER_OFF", u"IDB_FADER_ON", u"IDB_FADER_OFF", u"IDB_FADER_ON", meter);
    pump();
    return fader;
}

// The picture comes through the library's cache, so the first use of a name leaves one more live
// bitmap. Tests that count bitmaps should fetch their pictures before they take the count.
Image ControlsTest::bitmap(LPCWSTR name) {
    return sim::gdi::bitmapPixels(loadBitmapCached(art_, name)).value();
}

// Any part of the rectangle outside the background stays 0, which is black.
Image ControlsTest::hostPart(POINT at, SIZE size) {
    Image part{size.cx, size.cy, std::vector<std::uint32_t>(std::size_t(size.cx) * size.cy)};
    blit(part, bitmap(u"IDB_BAK_REV_A"), 0, 0, at.x, at.y);
    return part;
}

void ControlsTest::blit(Image& into, const Image& from, int x, int y, int sourceX, int sourceY, int width,
                        int height) {
    // A negative size means the whole source, even with an offset into it; the bounds test below
    // drops what falls outside. For hostPart at (45, 64) with 29 x 164, the loops run over 228 x
    // 290 pixels and only 29 x 164 of them land.
    if (width < 0)
        width = from.width;
    if (height < 0)
        height = from.height;
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) {
            const int sx = sourceX + column, sy = sourceY + row, dx = x + column, dy = y + row;
            if (sx >= 0 && sy >= 0 && sx < from.width && sy < from.height && dx >= 0 && dy >= 0 &&
                dx < into.width && dy < into.height)
                into.pixels[std::size_t(dy) * into.width + dx] = from.at(sx, sy);
        }
}

// CreateBitmap copies the pixels, so under stays unchanged. The bitmap is taken out of the DC
// before it is read and deleted, and nothing created here survives the call, which the leak check
// in TearDown relies on.
Image ControlsTest::Drawn(const Image& under, const std::function<void(HDC)>& draw) {
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP picture = CreateBitmap(under.width, under.height, 1, 32, under.pixels.data());
    HGDIOBJ old = SelectObject(dc, picture);
    draw(dc);
    SelectObject(dc, old);
    Image image = sim::gdi::bitmapPixels(picture).value();
    DeleteObject(picture);
    DeleteDC(dc);
    return image;
}

Image ControlsTest::WithLabelText(const Image& under, const std::u16string& text, COLORREF color, int x,
                                  int y) {
    return Drawn(under, [&](HDC dc) {
        HFONT font = CreateFontW(14, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, u"Arial");
        HGDIOBJ oldFont = SelectObject(dc, font);
        // Keeps the pixels of under between the strokes of the letters.
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, color);
        SetTextAlign(dc, TA_CENTER);
        TextOutW(dc, x, y, text.c_str(), static_cast<int>(text.size()));
        SelectObject(dc, oldFont);
        DeleteObject(font);
    });
}

Image ControlsTest::Filled(int width, int height, COLORREF color) {
    return Image{width, height, std::vector<std::uint32_t>(std::size_t(width) * height, Pixel(color))};
}

std::string ControlsTest::difference(const Image& actual, const Image& expected) {
    std::ostringstream out;
    // Sizes are compared first, so the loops below ask neither picture for a pixel it lacks.
    if (actual.width != expected.width || actual.height != expected.height) {
        out << "size " << actual.width << "x" << actual.height << ", expected " << expected.width << "x"
            << expected.height;
        return out.str();
    }
    for (int y = 0; y < actual.height; ++y)
        for (int x = 0; x < actual.width; ++x)
            if (actual.at(x, y) != expected.at(x, y)) {
                out << std::hex << "first difference at (" << std::dec << x << ", " << y << "): 0x"
                    << std::hex << actual.at(x, y) << ", expected 0x" << expected.at(x, y);
                return out.str();
            }
    return "";
}

} // namespace controlstest

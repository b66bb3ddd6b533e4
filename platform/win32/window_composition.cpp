// Pictures of windows and of the screen, composed from the windows' framebuffers: a window's frame and
// title bar, its client pixels, then each shown child (bottom of the z-order first) inside its parent's
// client area. Every window is drawn through a clip rectangle, so a child never shows outside its
// parent, nor a grandchild outside either.
#include "platform/win32/gdi_dc.h"
#include "platform/win32/gdi_objects.h"
#include "platform/win32/gdi_text.h"
#include "platform/win32/internal/menus.h"
#include "platform/win32/internal/window_painting.h"
#include "platform/win32/internal/window_pixels.h"
#include "platform/win32/internal/window_shell.h"
#include "platform/win32/internal/window_tree.h"
#include "platform/win32/menus.h"
#include "platform/win32/rect.h"
#include "platform/win32/window.h"
#include "platform/win32/window_layout.h"

#include <algorithm>
#include <string>

namespace {

using namespace platform;
using gdi::Surface;
using win32::tree::WindowFacts;

constexpr COLORREF kCaption = RGB(44, 84, 140);
constexpr COLORREF kCaptionText = RGB(255, 255, 255);
constexpr int kCaptionTextIndent = 6; // pixels from the band's left end
constexpr int kMenuTextPadding = 6;   // pixels on each side of a menu bar item's text

// r moved so that origin becomes (0, 0).
RECT Relative(RECT r, POINT origin) {
    OffsetRect(&r, -origin.x, -origin.y);
    return r;
}

// Fills r (out's coordinates) within clip; GDI lock held.
void Fill(Surface& out, RECT r, const RECT& clip, COLORREF color) {
    if (!IntersectRect(&r, &r, &clip))
        return;
    const std::uint32_t pixel = gdi::PixelOf(color);
    for (LONG y = r.top; y < r.bottom; ++y)
        std::fill_n(&out.at(r.left, y), r.right - r.left, pixel);
}

// The title bar's text, drawn through a short-lived DC over the picture (band's part within clip).
void DrawCaptionText(const std::shared_ptr<Surface>& out, const RECT& band, const RECT& clip,
                     const std::u16string& text) {
    if (text.empty())
        return;
    HDC dc;
    {
        std::lock_guard lock(gdi::Lock());
        dc = gdi::MakeWindowDc(out, POINT{band.left, band.top}, clip, nullptr);
    }
    SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, kCaptionText);
    RECT r{kCaptionTextIndent, 0, band.right - band.left, band.bottom - band.top};
    DrawTextW(dc, reinterpret_cast<LPCWSTR>(text.c_str()), static_cast<int>(text.size()), &r,
              DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    gdi::DeleteWindowDc(dc, nullptr);
}

// The menu bar's item texts, left to right in the band between the title bar and the client area
// (mnemonic ampersands dropped, grayed items in the grayed colour), through a short-lived DC.
void DrawMenuBarTexts(const std::shared_ptr<Surface>& out, HWND window, const RECT& band, const RECT& clip) {
    std::vector<win32::menus::ItemFacts> items;
    if (!win32::menus::Describe(win32::shell::WindowMenu(window), &items) || items.empty())
        return;
    HDC dc;
    {
        std::lock_guard lock(gdi::Lock());
        dc = gdi::MakeWindowDc(out, POINT{band.left, band.top}, clip, nullptr);
    }
    SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    LONG x = kMenuTextPadding;
    for (const win32::menus::ItemFacts& item : items) {
        std::u16string text;
        for (std::size_t i = 0; i < item.text.size() && item.text[i] != u'\t'; ++i)
            if (item.text[i] != u'&' || (i + 1 < item.text.size() && item.text[i + 1] == u'&' && ++i))
                text.push_back(item.text[i]);
        SetTextColor(dc, GetSysColor((item.flags & MF_GRAYED) != 0 ? COLOR_GRAYTEXT : COLOR_MENUTEXT));
        SIZE size{};
        GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
        RECT r{x, 0, x + size.cx, band.bottom - band.top};
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r,
                  DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
        x += size.cx + 2 * kMenuTextPadding;
    }
    gdi::DeleteWindowDc(dc, nullptr);
}

// The non-client part of a window: an outline, the frame's face, the title bar with its text and the
// menu bar.
void DrawFrame(const std::shared_ptr<Surface>& out, const WindowFacts& f, const RECT& window,
               const RECT& client, const RECT& clip) {
    if (EqualRect(&window, &client))
        return;
    RECT band{};
    {
        std::lock_guard lock(gdi::Lock());
        Fill(*out, window, clip, GetSysColor(COLOR_WINDOWFRAME));
        RECT face = window;
        InflateRect(&face, -1, -1);
        Fill(*out, face, clip, GetSysColor(COLOR_BTNFACE));
        const LONG side = client.left - window.left;
        if ((f.style & WS_CAPTION) == WS_CAPTION) {
            band = {window.left + side, window.top + side, window.right - side,
                    window.top + side + GetSystemMetrics(SM_CYCAPTION)};
            Fill(*out, band, clip, kCaption);
        }
    }
    RECT shown{};
    if (IntersectRect(&shown, &band, &clip))
        DrawCaptionText(out, band, shown, f.text);
    if (f.parent == nullptr) {
        const LONG side = client.left - window.left;
        const RECT bar{window.left + side, std::max(band.bottom, window.top + side), window.right - side,
                       client.top};
        if (bar.bottom > bar.top && IntersectRect(&shown, &bar, &clip))
            DrawMenuBarTexts(out, f.window, bar, shown);
    }
}

// The window's own client pixels at client (out's coordinates), within clip; where it has none yet,
// its class background.
void DrawClient(Surface& out, const WindowFacts& f, const RECT& client, RECT clip) {
    if (!IntersectRect(&clip, &clip, &client))
        return;
    const auto framebuffer = std::static_pointer_cast<Surface>(win32::painting::WindowPixels(f.window));
    std::lock_guard lock(gdi::Lock());
    COLORREF background = RGB(255, 255, 255);
    gdi::BrushColor(f.classBackground, &background);
    const std::uint32_t fill = gdi::PixelOf(background);
    for (LONG y = clip.top; y < clip.bottom; ++y)
        for (LONG x = clip.left; x < clip.right; ++x) {
            const int sx = x - client.left, sy = y - client.top;
            out.at(x, y) = framebuffer && sx < framebuffer->width && sy < framebuffer->height
                               ? framebuffer->at(sx, sy) & 0xFFFFFF
                               : fill;
        }
}

// Draws window (and its shown children) into out, whose (0, 0) is origin on the screen, within clip.
void Draw(const std::shared_ptr<Surface>& out, HWND window, POINT origin, const RECT& clip, bool frame) {
    WindowFacts f;
    if (!win32::tree::FactsOf(window, &f))
        return;
    const RECT client = Relative(f.clientRect, origin);
    if (frame)
        DrawFrame(out, f, Relative(f.windowRect, origin), client, clip);
    DrawClient(*out, f, client, clip);
    RECT inside{};
    if (!IntersectRect(&inside, &client, &clip))
        return;
    for (HWND child : win32::tree::ChildWindows(window)) {
        WindowFacts c;
        if (win32::tree::FactsOf(child, &c) && c.visible)
            Draw(out, child, origin, inside, true);
    }
}

std::shared_ptr<Surface> Picture(const RECT& area) {
    const int width = std::clamp<int>(area.right - area.left, 0, win32::pixels::kMaxFramebufferSide);
    const int height = std::clamp<int>(area.bottom - area.top, 0, win32::pixels::kMaxFramebufferSide);
    return std::make_shared<Surface>(width, height, false);
}

std::shared_ptr<Surface> Compose(HWND window, bool frame) {
    WindowFacts f;
    if (!win32::tree::FactsOf(window, &f))
        return nullptr;
    const RECT area = frame ? f.windowRect : f.clientRect;
    std::shared_ptr<Surface> out = Picture(area);
    Draw(out, window, POINT{area.left, area.top}, RECT{0, 0, out->width, out->height}, frame);
    return out;
}

} // namespace

namespace platform::win32::pixels {

std::shared_ptr<Surface> ComposeClient(HWND window) {
    return Compose(window, false);
}

std::shared_ptr<Surface> ComposeWindow(HWND window) {
    return Compose(window, true);
}

std::shared_ptr<Surface> ComposeScreen() {
    std::shared_ptr<Surface> out =
        Picture(RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)});
    const RECT all{0, 0, out->width, out->height};
    {
        std::lock_guard lock(gdi::Lock());
        Fill(*out, all, all, GetSysColor(COLOR_BACKGROUND));
    }
    for (HWND window : tree::TopLevelWindows()) {
        WindowFacts f;
        if (tree::FactsOf(window, &f) && f.shown)
            Draw(out, window, POINT{0, 0}, all, true);
    }
    return out;
}

} // namespace platform::win32::pixels

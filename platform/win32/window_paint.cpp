// Window framebuffers and the DCs over them: BeginPaint/EndPaint, GetDC/ReleaseDC, and the default
// processing of WM_ERASEBKGND and WM_PAINT, installed into the window layer's painting seam.
//
// Locks: g_sizing (below) is taken first and serialises making and resizing framebuffers; under it the
// desktop's lock (through the seam) and the GDI lock are taken in turn, never both at once.
#include "platform/win32/window_paint.h"
#include "platform/win32/gdi_blit.h"
#include "platform/win32/internal/status_errors.h"
#include "platform/win32/internal/window_painting.h"
#include "platform/win32/internal/window_pixels.h"
#include "platform/win32/internal/window_tree.h"
#include "platform/win32/last_error.h"
#include "platform/win32/message_queue.h"
#include "platform/win32/window_messages.h"

#include <algorithm>
#include <mutex>

namespace {

using namespace platform;
using gdi::Surface;

std::mutex g_sizing; // guards the check-and-replace of a window's framebuffer

int Side(LONG from, LONG to) {
    return std::clamp(static_cast<int>(to - from), 0, win32::pixels::kMaxFramebufferSide);
}

// A DC over the window's framebuffer clipped to clip (client coordinates); null for no window.
HDC MakeDc(HWND window, RECT clip) {
    std::shared_ptr<Surface> surface = win32::pixels::FramebufferOf(window);
    if (!surface) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    std::lock_guard lock(gdi::Lock());
    return gdi::MakeWindowDc(std::move(surface), POINT{0, 0}, clip, window);
}

LRESULT EraseBackground(HWND window, HDC dc) {
    win32::tree::WindowFacts facts;
    if (!win32::tree::FactsOf(window, &facts) || facts.classBackground == nullptr)
        return 0;
    const RECT client{0, 0, facts.clientRect.right - facts.clientRect.left,
                      facts.clientRect.bottom - facts.clientRect.top};
    FillRect(dc, &client, facts.classBackground);
    return 1; // a class with a background has it erased, whatever the DC was
}

void PaintDefault(HWND window) {
    PAINTSTRUCT paint;
    if (BeginPaint(window, &paint) != nullptr)
        EndPaint(window, &paint);
}

struct InstallHooks {
    InstallHooks() { win32::painting::SetPaintHooks({&EraseBackground, &PaintDefault}); }
} g_installHooks;

} // namespace

namespace platform::win32::pixels {

std::shared_ptr<Surface> FramebufferOf(HWND window) {
    std::lock_guard sizing(g_sizing);
    tree::WindowFacts facts;
    if (!tree::FactsOf(window, &facts))
        return nullptr;
    const int width = Side(facts.clientRect.left, facts.clientRect.right);
    const int height = Side(facts.clientRect.top, facts.clientRect.bottom);
    auto current = std::static_pointer_cast<Surface>(painting::WindowPixels(window));
    if (current && current->width == width && current->height == height)
        return current;

    auto fresh = std::make_shared<Surface>(width, height, false);
    {
        std::lock_guard lock(gdi::Lock());
        COLORREF background = RGB(255, 255, 255);
        gdi::BrushColor(facts.classBackground, &background);
        std::fill(fresh->pixels.begin(), fresh->pixels.end(), gdi::PixelOf(background));
        if (current)
            for (int y = 0; y < std::min(height, current->height); ++y)
                std::copy_n(&current->at(0, y), std::min(width, current->width), &fresh->at(0, y));
    }
    if (!painting::SetWindowPixels(window, fresh))
        return nullptr;
    return fresh;
}

} // namespace platform::win32::pixels

HDC BeginPaint(HWND window, LPPAINTSTRUCT paint) {
    if (paint == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    RECT area{};
    bool erase = false;
    if (!win32::painting::TakeUpdate(window, &area, &erase)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    HDC dc = MakeDc(window, area);
    if (dc == nullptr)
        return nullptr;
    paint->hdc = dc;
    paint->rcPaint = area;
    paint->fErase = FALSE;
    if (erase)
        paint->fErase =
            SendMessageW(window, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) == 0 ? TRUE : FALSE;
    return dc;
}

BOOL EndPaint(HWND window, const PAINTSTRUCT* paint) {
    if (paint != nullptr)
        gdi::DeleteWindowDc(paint->hdc, window);
    return TRUE;
}

HDC GetDC(HWND window) {
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return MakeDc(window, RECT{0, 0, win32::pixels::kMaxFramebufferSide, win32::pixels::kMaxFramebufferSide});
}

int ReleaseDC(HWND window, HDC dc) {
    return gdi::DeleteWindowDc(dc, window) ? 1 : 0;
}

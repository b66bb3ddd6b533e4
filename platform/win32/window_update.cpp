// Update areas: what each window has to repaint, the calls that add to and take from it, and the
// painting seam's pixel slots and default-processing hooks (internal/window_painting.h).
#include "platform/win32/window_update.h"
#include "platform/win32/internal/desktop_state.h"
#include "platform/win32/internal/status_errors.h"
#include "platform/win32/internal/window_painting.h"
#include "platform/win32/last_error.h"
#include "platform/win32/rect.h"
#include "platform/win32/window.h"
#include "platform/win32/window_messages.h"

namespace platform::win32::desktop {
namespace {

// Keeps each window's pending repaint as one bounding rectangle plus an erase flag, both guarded
// by the desktop lock. Invalidations clip to the client area, grow that rectangle and wake the
// queue of a shown window; painting takes the rectangle and flag away together, while validation
// clears them only when it covers the whole area. The painting functions also hold each window's
// pixels and the hooks set for painting.
painting::PaintHooks g_paintHooks{};

} // namespace

void Invalidate(Window& w, const RECT* area, bool erase) {
    const RECT client = ClientRect(w);
    RECT r = client;
    // A given area outside the client rectangle adds nothing, not even its erase request.
    if (area != nullptr && !IntersectRect(&r, area, &client))
        return;
    if (IsRectEmpty(&r))
        return;
    // UnionRect ignores an empty rectangle, so the first invalidation stores exactly r. Later ones
    // store bounds: (0,0,10,10) with (20,20,30,30) becomes (0,0,30,30).
    UnionRect(&w.update, &w.update, &r);
    // An erase request sticks until the area is taken or validated; a later call without erase
    // does not withdraw it.
    w.erase = w.erase || erase;
    if (Shown(w))
        Wake(*w.queue);
}

// A child without WS_VISIBLE ends the descent, so its own children are left alone too.
void InvalidateShownTree(Window& w) {
    Invalidate(w, nullptr, true);
    for (Window* child : w.children)
        if ((child->style & WS_VISIBLE) != 0)
            InvalidateShownTree(*child);
}

bool NeedsPaint(const Window& w) {
    return !IsRectEmpty(&w.update) && Shown(w);
}

} // namespace platform::win32::desktop

namespace platform::win32::painting {

using namespace desktop;

bool SetWindowPixels(HWND window, std::shared_ptr<void> pixels) {
    // Locals are destroyed in reverse order, so this must stay declared above the lock guard.
    std::shared_ptr<void> previous; // released after the lock
    std::lock_guard lock(Lock());
    Window* w = Find(window);
    if (w == nullptr)
        return false;
    previous = std::move(w->pixels);
    w->pixels = std::move(pixels);
    return true;
}

std::shared_ptr<void> WindowPixels(HWND window) {
    std::lock_guard lock(Lock());
    Window* w = Find(window);
    return w != nullptr ? w->pixels : nullptr;
}

bool TakeUpdate(HWND window, RECT* area, bool* erase) {
    std::lock_guard lock(Lock());
    Window* w = Find(window);
    if (w == nullptr)
        return false;
    *area = w->update;
    *erase = w->erase;
    // Reading and clearing happen under one lock, so an invalidation from another thread lands
    // either in the area returned or in the next one.
    w->update = RECT{};
    w->erase = false;
    return true;
}

void SetPaintHooks(const PaintHooks& hooks) {
    g_paintHooks = hooks;
}

PaintHooks CurrentPaintHooks() {
    return g_paintHooks;
}

} // namespace platform::win32::painting

using namespace platform::win32::desktop;

BOOL InvalidateRect(HWND window, LPCRECT rect, BOOL erase) {
    std::lock_guard lock(Lock());
    // The rectangle is ignored here, as one set of client coordinates has no meaning across all
    // windows.
    if (window == nullptr) {
        for (auto& [handle, w] : State().windows)
            Invalidate(*w, nullptr, erase != 0);
        return TRUE;
    }
    Window* w = Find(window);
    if (w == nullptr)
        return platform::win32::FailWithError(ERROR_INVALID_WINDOW_HANDLE);
    Invalidate(*w, rect, erase != 0);
    return TRUE;
}

BOOL ValidateRect(HWND window, LPCRECT rect) {
    std::lock_guard lock(Lock());
    Window* w = Find(window);
    if (w == nullptr)
        return platform::win32::FailWithError(ERROR_INVALID_WINDOW_HANDLE);
    // The union equals rect only if rect contains the update area. With (10,10,50,50) pending,
    // (0,0,40,60) gives (0,0,50,60), so everything stays pending.
    RECT left{};
    // Only an area the rectangle covers whole goes; the bounds of what stays are not narrowed.
    if (rect == nullptr || (UnionRect(&left, &w->update, rect) && EqualRect(&left, rect))) {
        w->update = RECT{};
        w->erase = false;
    }
    return TRUE;
}

BOOL GetUpdateRect(HWND window, LPRECT rect, BOOL) {
    std::lock_guard lock(Lock());
    Window* w = Find(window);
    if (w == nullptr)
        return platform::win32::FailWithError(ERROR_INVALID_WINDOW_HANDLE);
    if (rect != nullptr)
        *rect = w->update;
    return IsRectEmpty(&w->update) ? FALSE : TRUE;
}

BOOL UpdateWindow(HWND window) {
    bool paint = false;
    {
        std::lock_guard lock(Lock());
        Window* w = Find(window);
        if (w == nullptr)
            return platform::win32::FailWithError(ERROR_INVALID_WINDOW_HANDLE);
        paint = NeedsPaint(*w);
    }
    // The message goes out after the lock is released, so this call does not hold the desktop lock
    // while the window paints.
    if (paint)
        Send(window, WM_PAINT, 0, 0);
    return TRUE;
}

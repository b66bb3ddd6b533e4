// Window geometry (frames, client areas, screen coordinates), the z-order links, showing and hiding,
// moving and sizing, and the system metrics.
#include "platform/win32/window_layout.h"
#include "platform/win32/internal/desktop_state.h"
#include "platform/win32/internal/status_errors.h"
#include "platform/win32/last_error.h"
#include "platform/win32/rect.h"
#include "platform/win32/window.h"
#include "platform/win32/window_messages.h"

#include <algorithm>

namespace platform::win32::desktop {
namespace {

// Fixed metrics (pixels).
constexpr int kBorder = 1;
constexpr int kDialogFrame = 3;
constexpr int kSizingFrame = 4;
constexpr int kCaption = 23;
constexpr int kMenuBar = 20;
constexpr int kDoubleClickArea = 4;

struct Frame {
    int side;
    int top;
};

// The non-client strip on each side and at the top.
Frame FrameOf(const Window& w) {
    Frame f{0, 0};
    if ((w.style & WS_THICKFRAME) != 0)
        f.side = kSizingFrame;
    else if ((w.style & WS_DLGFRAME) != 0)
        f.side = kDialogFrame;
    else if ((w.style & WS_BORDER) != 0)
        f.side = kBorder;
    f.top = f.side;
    if ((w.style & WS_CAPTION) == WS_CAPTION)
        f.top += kCaption;
    if ((w.style & WS_CHILD) == 0 && w.menu != nullptr)
        f.top += kMenuBar;
    return f;
}

// The origin of the window's client area in screen coordinates.
POINT ClientOrigin(const Window& w) {
    const RECT r = ScreenRect(w);
    const Frame f = FrameOf(w);
    return POINT{r.left + f.side, r.top + f.top};
}

// Where window goes among its siblings: the front of its band (top-level windows: topmost or not).
std::vector<Window*>& SiblingsOf(Window* w) {
    return w->parent != nullptr ? w->parent->children : State().topLevel;
}

bool IsTopmost(const Window* w) {
    return w->parent == nullptr && (w->exStyle & WS_EX_TOPMOST) != 0;
}

// The messages a change of place or size sends, gathered under the lock and sent after it.
struct Moved {
    bool moved = false;
    bool sized = false;
    LPARAM origin = 0;
    LPARAM size = 0;
};

Moved Place(Window* w, const RECT& next, bool redraw) {
    Moved m;
    const RECT old = w->rect;
    m.moved = old.left != next.left || old.top != next.top;
    m.sized =
        old.right - old.left != next.right - next.left || old.bottom - old.top != next.bottom - next.top;
    if (!m.moved && !m.sized)
        return m;
    if (redraw && w->parent != nullptr && (w->style & WS_VISIBLE) != 0)
        Invalidate(*w->parent, &old, true); // what the window uncovers of its parent
    w->rect = next;
    if (redraw && m.sized)
        Invalidate(*w, nullptr, true);
    const RECT client = ClientRect(*w);
    if (w->parent != nullptr) {
        const Frame f = FrameOf(*w);
        m.origin = MAKELPARAM(static_cast<std::uint32_t>(next.left + f.side),
                              static_cast<std::uint32_t>(next.top + f.top));
    } else {
        const POINT o = ClientOrigin(*w);
        m.origin = MAKELPARAM(static_cast<std::uint32_t>(o.x), static_cast<std::uint32_t>(o.y));
    }
    m.size = MAKELPARAM(static_cast<std::uint32_t>(client.right), static_cast<std::uint32_t>(client.bottom));
    return m;
}

void SendMoved(HWND window, const Moved& m) {
    if (m.moved)
        Send(window, WM_MOVE, 0, m.origin);
    if (m.sized)
        Send(window, WM_SIZE, SIZE_RESTORED, m.size);
}

// Z-order: places w by insertAfter among its siblings; an insertAfter that is no sibling in w's band
// changes nothing.
void Reorder(Window* w, HWND insertAfter) {
    std::vector<Window*>& siblings = SiblingsOf(w);
    if (insertAfter == HWND_TOPMOST || insertAfter == HWND_NOTOPMOST) {
        if (w->parent != nullptr)
            insertAfter = HWND_TOP;
        else if (insertAfter == HWND_TOPMOST)
            w->exStyle |= WS_EX_TOPMOST;
        else
            w->exStyle &= ~WS_EX_TOPMOST;
    }
    Window* after = nullptr;
    if (insertAfter != HWND_TOP && insertAfter != HWND_BOTTOM && insertAfter != HWND_TOPMOST &&
        insertAfter != HWND_NOTOPMOST) {
        after = Find(insertAfter);
        if (after == nullptr || after == w || &SiblingsOf(after) != &siblings ||
            IsTopmost(after) != IsTopmost(w))
            return;
    }
    Unlink(w);
    if (after != nullptr) {
        siblings.insert(std::find(siblings.begin(), siblings.end(), after) + 1, w);
    } else if (insertAfter == HWND_BOTTOM) {
        auto end = siblings.end();
        if (IsTopmost(w)) // the back of the topmost band
            end = std::find_if(siblings.begin(), siblings.end(), [](Window* s) { return !IsTopmost(s); });
        siblings.insert(end, w);
    } else {
        LinkFront(w);
    }
}

// Runs fn on the window under the lock; false (ERROR_INVALID_WINDOW_HANDLE) when there is none.
bool WithWindow(HWND window, auto&& fn) {
    std::lock_guard lock(Lock());
    Window* w = Find(window);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    fn(*w);
    return true;
}

} // namespace

RECT ScreenRect(const Window& w) {
    RECT r = w.rect;
    if (w.parent != nullptr) {
        const POINT o = ClientOrigin(*w.parent);
        OffsetRect(&r, o.x, o.y);
    }
    return r;
}

RECT ClientRectInScreen(const Window& w) {
    const POINT o = ClientOrigin(w);
    const RECT c = ClientRect(w);
    return RECT{o.x, o.y, o.x + c.right, o.y + c.bottom};
}

RECT ClientRect(const Window& w) {
    const Frame f = FrameOf(w);
    const int width = std::max(0, static_cast<int>(w.rect.right - w.rect.left) - 2 * f.side);
    const int height = std::max(0, static_cast<int>(w.rect.bottom - w.rect.top) - f.top - f.side);
    return RECT{0, 0, width, height};
}

bool Shown(const Window& w) {
    for (const Window* p = &w; p != nullptr; p = p->parent)
        if ((p->style & WS_VISIBLE) == 0)
            return false;
    return true;
}

Window* Root(Window* w) {
    while (w->parent != nullptr)
        w = w->parent;
    return w;
}

bool IsDescendant(const Window* ancestor, const Window* w) {
    for (; w != nullptr; w = w->parent)
        if (w == ancestor)
            return true;
    return false;
}

void LinkFront(Window* w) {
    std::vector<Window*>& siblings = SiblingsOf(w);
    auto at = siblings.begin();
    if (w->parent == nullptr && !IsTopmost(w))
        at = std::find_if(siblings.begin(), siblings.end(), [](Window* s) { return !IsTopmost(s); });
    siblings.insert(at, w);
}

void Unlink(Window* w) {
    std::erase(SiblingsOf(w), w);
}

} // namespace platform::win32::desktop

using namespace platform::win32::desktop;

BOOL ShowWindow(HWND window, int command) {
    bool wasVisible = false;
    bool child = false;
    {
        std::lock_guard lock(Lock());
        Window* w = Find(window);
        if (w == nullptr)
            return platform::win32::FailWithError(ERROR_INVALID_WINDOW_HANDLE);
        wasVisible = (w->style & WS_VISIBLE) != 0;
        child = w->parent != nullptr;
    }
    const bool show = command != SW_HIDE;
    const bool activate = show && !child &&
                          (command == SW_SHOWNORMAL || command == SW_SHOW || command == SW_SHOWMAXIMIZED ||
                           command == SW_RESTORE || command == SW_SHOWDEFAULT);
    if (show != wasVisible)
        Send(window, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
    bool dropFocus = false;
    bool dropActive = false;
    {
        std::lock_guard lock(Lock());
        Window* w = Find(window);
        if (w == nullptr)
            return wasVisible ? TRUE : FALSE;
        const bool visible = (w->style & WS_VISIBLE) != 0;
        if (show && !visible) {
            w->style |= WS_VISIBLE;
            if (Shown(*w))
                InvalidateShownTree(*w);
        } else if (!show && visible) {
            if (w->parent != nullptr && Shown(*w->parent))
                Invalidate(*w->parent, &w->rect, true);
            w->style &= ~WS_VISIBLE;
            Desktop& d = State();
            Window* focus = d.focus != nullptr ? Find(d.focus) : nullptr;
            dropFocus = focus != nullptr && IsDescendant(w, focus);
            dropActive = d.active == window;
        }
    }
    if (dropFocus)
        MoveFocus(nullptr);
    if (dropActive)
        Activate(nullptr);
    if (activate)
        Activate(window);
    return wasVisible ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND window) {
    std::lock_guard lock(Lock());
    Window* w = Find(window);
    return w != nullptr && Shown(*w) ? TRUE : FALSE;
}

BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int width, int height, UINT flags) {
    Moved moved;
    bool topLevelShown = false;
    {
        std::lock_guard lock(Lock());
        Window* w = Find(window);
        if (w == nullptr)
            return platform::win32::FailWithError(ERROR_INVALID_WINDOW_HANDLE);
        RECT next = w->rect;
        if ((flags & SWP_NOMOVE) == 0)
            OffsetRect(&next, x - next.left, y - next.top);
        if ((flags & SWP_NOSIZE) == 0) {
            next.right = next.left + std::max(0, width);
            next.bottom = next.top + std::max(0, height);
        }
        const bool redraw = (flags & SWP_NOREDRAW) == 0;
        if ((flags & SWP_NOZORDER) == 0) {
            Reorder(w, insertAfter);
            if (redraw && Shown(*w))
                Invalidate(*w, nullptr, true); // it may have come out from under a sibling
        }
        moved = Place(w, next, redraw);
        topLevelShown = w->parent == nullptr && Shown(*w);
    }
    SendMoved(window, moved);
    if ((flags & SWP_SHOWWINDOW) != 0)
        ShowWindow(window, (flags & SWP_NOACTIVATE) != 0 ? SW_SHOWNA : SW_SHOW);
    else if ((flags & SWP_HIDEWINDOW) != 0)
        ShowWindow(window, SW_HIDE);
    else if ((flags & SWP_NOACTIVATE) == 0 && topLevelShown)
        Activate(window);
    return TRUE;
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint) {
    return SetWindowPos(window, nullptr, x, y, width, height,
                        SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

BOOL GetWindowRect(HWND window, LPRECT rect) {
    if (rect == nullptr)
        return platform::win32::FailWithError(ERROR_INVALID_PARAMETER);
    return WithWindow(window, [&](const Window& w) { *rect = ScreenRect(w); }) ? TRUE : FALSE;
}

BOOL GetClientRect(HWND window, LPRECT rect) {
    if (rect == nullptr)
        return platform::win32::FailWithError(ERROR_INVALID_PARAMETER);
    return WithWindow(window, [&](const Window& w) { *rect = ClientRect(w); }) ? TRUE : FALSE;
}

BOOL ScreenToClient(HWND window, LPPOINT point) {
    if (point == nullptr)
        return platform::win32::FailWithError(ERROR_INVALID_PARAMETER);
    return WithWindow(window,
                      [&](const Window& w) {
                          const RECT c = ClientRectInScreen(w);
                          point->x -= c.left;
                          point->y -= c.top;
                      })
               ? TRUE
               : FALSE;
}

BOOL ClientToScreen(HWND window, LPPOINT point) {
    if (point == nullptr)
        return platform::win32::FailWithError(ERROR_INVALID_PARAMETER);
    return WithWindow(window,
                      [&](const Window& w) {
                          const RECT c = ClientRectInScreen(w);
                          point->x += c.left;
                          point->y += c.top;
                      })
               ? TRUE
               : FALSE;
}

int GetSystemMetrics(int index) {
    switch (index) {
    case SM_CXSCREEN: {
        std::lock_guard lock(Lock());
        return State().screenWidth;
    }
    case SM_CYSCREEN: {
        std::lock_guard lock(Lock());
        return State().screenHeight;
    }
    case SM_CYCAPTION:
        return kCaption;
    case SM_CXBORDER:
    case SM_CYBORDER:
        return kBorder;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME:
        return kDialogFrame;
    case SM_CYMENU:
        return kMenuBar;
    case SM_CXFRAME:
    case SM_CYFRAME:
        return kSizingFrame;
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK:
        return kDoubleClickArea;
    default:
        return 0;
    }
}

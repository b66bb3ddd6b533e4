// The default processing of window messages (the table in window.h).
#include "platform/win32/input.h"
#include "platform/win32/internal/desktop_state.h"
#include "platform/win32/internal/window_painting.h"
#include "platform/win32/resources.h"
#include "platform/win32/window.h"
#include "platform/win32/window_messages.h"
#include "platform/win32/window_update.h"

using namespace platform::win32::desktop;

namespace {

// Answers the messages that a window procedure leaves to the system. Window state is read or
// changed under the desktop lock, and RelationsOf copies out what a case needs so that no Send is
// made with that lock held. Closing runs as a chain: Alt+F4 sends WM_SYSCOMMAND to the top-level
// window, that sends WM_CLOSE, and WM_CLOSE destroys the window, so a window procedure can step in
// at each stage.
constexpr LPARAM kAltHeld = LPARAM(1) << 29; // in a key message's lParam

// Null text empties the title; a window that is no longer found is left alone.
void KeepText(HWND window, LPCWSTR text) {
    std::lock_guard lock(Lock());
    if (Window* w = Find(window))
        w->text = text != nullptr ? text : u"";
}

// The parent of a child window, the top-level window, the class's cursor and brush.
struct Relations {
    HWND parent = nullptr;
    HWND root = nullptr;
    HCURSOR cursor = nullptr;
    HBRUSH brush = nullptr;
    bool focusInside = false; // the focus is the window or one of its descendants
};

// Takes everything under one lock, so the values belong together. An unknown window gives nulls
// and false.
Relations RelationsOf(HWND window) {
    Relations r;
    std::lock_guard lock(Lock());
    Window* w = Find(window);
    if (w == nullptr)
        return r;
    r.parent = w->parent != nullptr ? w->parent->handle : nullptr;
    r.root = Root(w)->handle;
    r.cursor = w->cls->cursor;
    r.brush = w->cls->background;
    // The focus handle is looked up again; if its window is not found, it counts as no focus.
    const Window* focus = State().focus != nullptr ? Find(State().focus) : nullptr;
    r.focusInside = focus != nullptr && IsDescendant(w, focus);
    return r;
}

} // namespace

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_NCCREATE: {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        // A name may be a small integer id instead of a pointer, which must not be read as text.
        if (create != nullptr && create->lpszName != nullptr && !IS_INTRESOURCE(create->lpszName))
            KeepText(window, create->lpszName);
        // A zero answer here would make the window's creation fail.
        return TRUE;
    }
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    case WM_SETTEXT:
        KeepText(window, reinterpret_cast<LPCWSTR>(lParam));
        return TRUE;
    case WM_GETTEXT: {
        // Held through the copy so that the text can't change or go away meanwhile.
        std::lock_guard lock(Lock());
        const Window* w = Find(window);
        return w != nullptr ? CopyText(w->text, reinterpret_cast<LPWSTR>(lParam), static_cast<int>(wParam))
                            : 0;
    }
    case WM_GETTEXTLENGTH: {
        std::lock_guard lock(Lock());
        const Window* w = Find(window);
        return w != nullptr ? static_cast<LRESULT>(w->text.size()) : 0;
    }
    case WM_SYSCOMMAND:
        // The low four bits are not part of the command: 0xF063 still matches SC_CLOSE, 0xF060.
        if ((wParam & 0xFFF0) == SC_CLOSE)
            Send(window, WM_CLOSE, 0, 0);
        return 0;
    case WM_SYSKEYDOWN:
        if (wParam == VK_F4 && (lParam & kAltHeld) != 0)
            Send(RelationsOf(window).root, WM_SYSCOMMAND, SC_CLOSE, 0);
        return 0;
    case WM_SETCURSOR: {
        const Relations r = RelationsOf(window);
        // The parent goes first and a nonzero answer ends the matter, so an ancestor can override
        // a child's cursor.
        if (r.parent != nullptr && Send(r.parent, WM_SETCURSOR, wParam, lParam) != 0)
            return TRUE;
        if (LOWORD(static_cast<std::uint64_t>(lParam)) == HTCLIENT && r.cursor != nullptr) {
            SetCursor(r.cursor);
            return TRUE;
        }
        return FALSE;
    }
    case WM_MOUSEWHEEL: {
        const HWND parent = RelationsOf(window).parent;
        return parent != nullptr ? Send(parent, WM_MOUSEWHEEL, wParam, lParam) : 0;
    }
    case WM_ACTIVATE:
        // A focus already on the window or a descendant stays there; activation would otherwise
        // take it from a child control.
        if (LOWORD(wParam) != WA_INACTIVE && !RelationsOf(window).focusInside)
            MoveFocus(window);
        return 0;
    case WM_ERASEBKGND: {
        const platform::win32::painting::PaintHooks hooks = platform::win32::painting::CurrentPaintHooks();
        if (hooks.eraseBackground != nullptr)
            return hooks.eraseBackground(window, reinterpret_cast<HDC>(wParam));
        // Nothing is drawn without a hook; the answer only tells whether the class has a brush.
        return RelationsOf(window).brush != nullptr ? 1 : 0;
    }
    case WM_PAINT: {
        const platform::win32::painting::PaintHooks hooks = platform::win32::painting::CurrentPaintHooks();
        // Without a hook the window must still be validated, or its update region would keep
        // producing WM_PAINT.
        if (hooks.paint != nullptr)
            hooks.paint(window);
        else
            ValidateRect(window, nullptr);
        return 0;
    }
    case WM_QUERYENDSESSION:
        // The default 0 would count as a refusal in EndSession and cancel the session's end.
        return TRUE;
    default:
        return 0;
    }
}

// Windows as objects: creation with its messages, destruction in the order programs rely on, a window's
// data, the tree, enabling, finding windows, and the tree as other areas read it (window_tree.h,
// window_shell.h).
#include "platform/kernel/internal/utf16.h"
#include "platform/win32/input.h"
#include "platform/win32/internal/desktop_state.h"
#include "platform/win32/internal/status_errors.h"
#include "platform/win32/internal/window_shell.h"
#include "platform/win32/internal/window_tree.h"
#include "platform/win32/last_error.h"
#include "platform/win32/rect.h"
#include "platform/win32/resources.h"
#include "platform/win32/window.h"
#include "platform/win32/window_classes.h"
#include "platform/win32/window_layout.h"
#include "platform/win32/window_messages.h"

#include <algorithm>
#include <cstring>

namespace platform::win32::desktop {
namespace {

constexpr std::uint64_t kFirstHandle = 0x10000; // handle values: 0x10004, 0x10008, ...

// Where CW_USEDEFAULT puts a top-level window.
constexpr int kDefaultX = 32;
constexpr int kDefaultY = 32;

RECT CreationRect(DWORD style, int x, int y, int width, int height) {
    const bool overlapped = (style & (WS_CHILD | WS_POPUP)) == 0;
    if (x == CW_USEDEFAULT) {
        x = overlapped ? kDefaultX : 0;
        y = overlapped ? kDefaultY : 0;
    }
    if (width == CW_USEDEFAULT) {
        width = overlapped ? State().screenWidth * 3 / 4 : 0;
        height = overlapped ? State().screenHeight * 3 / 4 : 0;
    }
    return RECT{x, y, x + std::max(0, width), y + std::max(0, height)};
}

// The window if it is alive and the caller's thread owns it.
Window* OwnWindow(HWND window, DWORD* error) {
    Window* w = Find(window);
    if (w == nullptr) {
        *error = ERROR_INVALID_WINDOW_HANDLE;
        return nullptr;
    }
    if (w->queue != CurrentQueue(false)) {
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    return w;
}

std::vector<std::shared_ptr<Window>> Shares(const std::vector<Window*>& windows) {
    std::vector<std::shared_ptr<Window>> out;
    for (Window* w : windows)
        out.push_back(Share(w));
    return out;
}

// WM_DESTROY to the window and then its descendants of the same thread, parents first.
void SendDestroy(const std::shared_ptr<Window>& w, const Queue* thread) {
    CallProcedure(w, WM_DESTROY, 0, 0);
    std::vector<std::shared_ptr<Window>> children;
    {
        std::lock_guard lock(Lock());
        if (w->dead)
            return;
        children = Shares(w->children);
    }
    for (const std::shared_ptr<Window>& child : children)
        if (child != nullptr && child->queue.get() == thread)
            SendDestroy(child, thread);
}

// WM_NCDESTROY, children first.
void SendNcDestroy(const std::shared_ptr<Window>& w, const Queue* thread) {
    std::vector<std::shared_ptr<Window>> children;
    {
        std::lock_guard lock(Lock());
        if (w->dead)
            return;
        children = Shares(w->children);
    }
    for (const std::shared_ptr<Window>& child : children)
        if (child != nullptr && child->queue.get() == thread)
            SendNcDestroy(child, thread);
    CallProcedure(w, WM_NCDESTROY, 0, 0);
}

// Forgets the window's records once its messages were sent.
void Finish(HWND window) {
    GoneWindows gone;
    {
        std::lock_guard lock(Lock());
        if (Window* w = Find(window))
            ForgetWindow(w, &gone);
    }
    ReleaseGone(gone);
}

bool ClassMatches(const Window& w, LPCWSTR className) {
    if (className == nullptr)
        return true;
    if (IS_INTRESOURCE(className))
        return w.cls->atom == static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(className));
    return Fold(className) == Fold(w.cls->name);
}

HWND FindAmong(HWND parent, HWND childAfter, LPCWSTR className, LPCWSTR windowName) {
    std::lock_guard lock(Lock());
    const std::vector<Window*>* list = &State().topLevel;
    if (parent != nullptr) {
        Window* p = Find(parent);
        if (p == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        list = &p->children;
    }
    auto it = list->begin();
    if (childAfter != nullptr) {
        it = std::find_if(list->begin(), list->end(), [&](Window* w) { return w->handle == childAfter; });
        if (it == list->end())
            return nullptr;
        ++it;
    }
    for (; it != list->end(); ++it) {
        const Window& w = **it;
        if (!w.dead && ClassMatches(w, className) &&
            (windowName == nullptr || Fold(windowName) == Fold(w.text)))
            return w.handle;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

// A name argument of an 8-bit call: null and atoms pass as they are.
struct WideName {
    explicit WideName(LPCSTR name) {
        if (IS_INTRESOURCE(reinterpret_cast<LPCWSTR>(name))) {
            pointer = reinterpret_cast<LPCWSTR>(name);
        } else {
            text = platform::utf16::FromUtf8(name);
            pointer = text.c_str();
        }
    }
    std::u16string text;
    LPCWSTR pointer;
};

// Reads (write false) or writes the window field at index; false for an index that names none.
bool WindowField(Window& w, int index, std::size_t bytes, LONG_PTR* value, bool write) {
    switch (index) {
    case GWLP_WNDPROC: {
        const LONG_PTR previous = reinterpret_cast<LONG_PTR>(w.proc);
        if (write)
            w.proc = reinterpret_cast<WNDPROC>(*value);
        *value = previous;
        return true;
    }
    case GWLP_HINSTANCE: {
        const LONG_PTR previous = reinterpret_cast<LONG_PTR>(w.instance);
        if (write)
            w.instance = reinterpret_cast<HINSTANCE>(*value);
        *value = previous;
        return true;
    }
    case GWLP_ID:
        if (write)
            std::swap(*value, w.id);
        else
            *value = w.id;
        return true;
    case GWLP_USERDATA:
        if (write)
            std::swap(*value, w.userData);
        else
            *value = w.userData;
        return true;
    case GWL_STYLE: {
        const LONG_PTR previous = static_cast<LONG>(w.style);
        if (write)
            w.style = (static_cast<DWORD>(*value) & ~WS_CHILD) | (w.style & WS_CHILD);
        *value = previous;
        return true;
    }
    case GWL_EXSTYLE: {
        const LONG_PTR previous = static_cast<LONG>(w.exStyle);
        if (write)
            w.exStyle = static_cast<DWORD>(*value);
        *value = previous;
        return true;
    }
    default:
        break;
    }
    if (index < 0 || static_cast<std::size_t>(index) + bytes > w.extra.size())
        return false;
    LONG_PTR previous = 0;
    std::memcpy(&previous, w.extra.data() + index, bytes);
    if (write)
        std::memcpy(w.extra.data() + index, value, bytes);
    if (bytes == 4)
        previous = static_cast<LONG>(previous);
    *value = previous;
    return true;
}

LONG_PTR AccessField(HWND window, int index, std::size_t bytes, LONG_PTR value, bool write) {
    std::lock_guard lock(Lock());
    Window* w = Find(window);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (write && index == GWLP_WNDPROC && w->queue->processId != CurrentProcessId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    if (!WindowField(*w, index, bytes, &value, write)) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return value;
}

} // namespace

LRESULT CallProcedure(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC proc = nullptr;
    {
        std::lock_guard lock(Lock());
        if (window->dead)
            return 0;
        proc = window->proc;
    }
    return proc != nullptr ? proc(window->handle, message, wParam, lParam) : 0;
}

} // namespace platform::win32::desktop

namespace platform::win32::tree {

using namespace desktop;

bool FactsOf(HWND window, WindowFacts* facts) {
    std::lock_guard lock(Lock());
    const Window* w = Find(window);
    if (w == nullptr)
        return false;
    facts->window = w->handle;
    facts->parent = w->parent != nullptr ? w->parent->handle : nullptr;
    facts->owner = w->owner != nullptr ? w->owner->handle : nullptr;
    facts->className = w->cls->name;
    facts->text = w->text;
    facts->windowRect = ScreenRect(*w);
    facts->clientRect = ClientRectInScreen(*w);
    facts->style = w->style;
    facts->exStyle = w->exStyle;
    facts->classStyle = w->cls->style;
    facts->classBackground = w->cls->background;
    facts->id = w->id;
    facts->visible = (w->style & WS_VISIBLE) != 0;
    facts->shown = Shown(*w);
    facts->enabled = (w->style & WS_DISABLED) == 0;
    facts->threadId = w->queue->threadId;
    facts->processId = w->queue->processId;
    return true;
}

std::vector<HWND> TopLevelWindows() {
    std::lock_guard lock(Lock());
    std::vector<HWND> out;
    for (auto it = State().topLevel.rbegin(); it != State().topLevel.rend(); ++it)
        out.push_back((*it)->handle);
    return out;
}

std::vector<HWND> ChildWindows(HWND parent) {
    std::lock_guard lock(Lock());
    std::vector<HWND> out;
    if (const Window* p = Find(parent))
        for (auto it = p->children.rbegin(); it != p->children.rend(); ++it)
            out.push_back((*it)->handle);
    return out;
}

} // namespace platform::win32::tree

namespace platform::win32::shell {

using namespace desktop;

HMENU WindowMenu(HWND window) {
    std::lock_guard lock(Lock());
    const Window* w = Find(window);
    return w != nullptr ? w->menu : nullptr;
}

bool SetWindowMenu(HWND window, HMENU menu) {
    LPARAM size = 0;
    bool resized = false;
    {
        std::lock_guard lock(Lock());
        Window* w = Find(window);
        if (w == nullptr)
            return false;
        const RECT before = ClientRect(*w);
        w->menu = menu;
        const RECT after = ClientRect(*w);
        resized = !EqualRect(&before, &after);
        if (resized && Shown(*w))
            Invalidate(*w, nullptr, true);
        size = MAKELPARAM(static_cast<std::uint32_t>(after.right), static_cast<std::uint32_t>(after.bottom));
    }
    if (resized)
        Send(window, WM_SIZE, SIZE_RESTORED, size);
    return true;
}

} // namespace platform::win32::shell

using namespace platform::win32::desktop;

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    std::shared_ptr<Window> w;
    LPCWSTR classMenu = nullptr;
    RECT at{};
    {
        std::lock_guard lock(Lock());
        std::shared_ptr<Queue> q = CurrentQueue(true);
        if (q == nullptr) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        std::shared_ptr<WindowClass> cls =
            className != nullptr ? FindClass(q->processId, className, instance) : nullptr;
        if (cls == nullptr) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        Window* p = parent != nullptr ? Find(parent) : nullptr;
        if (parent != nullptr && p == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        const bool child = (style & WS_CHILD) != 0;
        if (child && p == nullptr) {
            SetLastError(ERROR_TLW_WITH_WSCHILD);
            return nullptr;
        }
        Desktop& d = State();
        w = std::make_shared<Window>();
        w->handle = reinterpret_cast<HWND>(kFirstHandle + 4 * ++d.nextHandle);
        w->cls = cls;
        w->queue = q;
        w->style = style & ~WS_VISIBLE; // shown once created
        w->exStyle = exStyle;
        if (child) {
            w->parent = p;
            w->id = reinterpret_cast<LONG_PTR>(menu);
        } else {
            w->owner = p != nullptr ? Root(p) : nullptr;
            w->menu = menu;
            if (menu == nullptr)
                classMenu = cls->menuName;
        }
        w->rect = CreationRect(style, x, y, width, height);
        at = w->rect;
        w->proc = cls->proc;
        w->instance = instance;
        w->extra.assign(static_cast<std::size_t>(cls->wndExtraBytes), 0);
        ++cls->windows;
        d.windows.emplace(w->handle, w);
        LinkFront(w.get());
    }
    const HWND handle = w->handle;
    const platform::win32::shell::ShellHooks hooks = platform::win32::shell::CurrentShellHooks();
    if (classMenu != nullptr && hooks.loadClassMenu != nullptr) {
        const HMENU loaded = hooks.loadClassMenu(instance, classMenu);
        std::lock_guard lock(Lock()); // before WM_NCCREATE: no WM_SIZE for it
        w->menu = loaded;
    }

    CREATESTRUCTW create{param,
                         instance,
                         menu,
                         parent,
                         static_cast<int>(at.bottom - at.top),
                         static_cast<int>(at.right - at.left),
                         static_cast<int>(at.top),
                         static_cast<int>(at.left),
                         static_cast<LONG>(style),
                         windowName,
                         className,
                         exStyle};
    if (CallProcedure(w, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create)) == 0) {
        CallProcedure(w, WM_NCDESTROY, 0, 0);
        Finish(handle);
        SetLastError(ERROR_CANCELLED);
        return nullptr;
    }
    if (CallProcedure(w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        DestroyWindow(handle);
        SetLastError(ERROR_CANCELLED);
        return nullptr;
    }
    RECT client{};
    if (!GetClientRect(handle, &client))
        return nullptr; // destroyed by its own creation messages
    POINT origin{0, 0};
    ClientToScreen(handle, &origin);
    if (parent != nullptr && (style & WS_CHILD) != 0)
        ScreenToClient(parent, &origin);
    Send(handle, WM_SIZE, SIZE_RESTORED,
         MAKELPARAM(static_cast<std::uint32_t>(client.right), static_cast<std::uint32_t>(client.bottom)));
    Send(handle, WM_MOVE, 0,
         MAKELPARAM(static_cast<std::uint32_t>(origin.x), static_cast<std::uint32_t>(origin.y)));
    if ((style & WS_VISIBLE) != 0)
        ShowWindow(handle, SW_SHOW);
    SetLastError(ERROR_SUCCESS);
    return IsWindow(handle) ? handle : nullptr;
}

BOOL DestroyWindow(HWND window) {
    std::shared_ptr<Window> w;
    std::vector<HWND> owned;
    bool dropFocus = false;
    bool dropCapture = false;
    bool dropActive = false;
    {
        std::lock_guard lock(Lock());
        DWORD error = 0;
        Window* found = OwnWindow(window, &error);
        if (found == nullptr)
            return platform::win32::FailWithError(error);
        if (found->destroying)
            return TRUE;
        found->destroying = true;
        w = Share(found);
        if ((w->style & WS_VISIBLE) != 0) {
            if (w->parent != nullptr && Shown(*w->parent))
                Invalidate(*w->parent, &w->rect, true);
            w->style &= ~WS_VISIBLE;
        }
        Desktop& d = State();
        const Window* focus = d.focus != nullptr ? Find(d.focus) : nullptr;
        const Window* capture = d.capture != nullptr ? Find(d.capture) : nullptr;
        dropFocus = focus != nullptr && IsDescendant(w.get(), focus);
        dropCapture = capture != nullptr && IsDescendant(w.get(), capture);
        dropActive = d.active == window;
        for (Window* t : d.topLevel)
            if (t->owner == w.get())
                owned.push_back(t->handle);
    }
    if (dropFocus)
        MoveFocus(nullptr);
    if (dropCapture)
        ReleaseCapture();
    if (dropActive)
        Activate(nullptr);
    for (HWND o : owned)
        if (!DestroyWindow(o))
            Finish(o); // owned by another thread: goes without messages
    SendDestroy(w, w->queue.get());
    SendNcDestroy(w, w->queue.get());
    Finish(window);
    return TRUE;
}

BOOL IsWindow(HWND window) {
    std::lock_guard lock(Lock());
    return Find(window) != nullptr ? TRUE : FALSE;
}

BOOL IsChild(HWND parent, HWND child) {
    std::lock_guard lock(Lock());
    const Window* p = Find(parent);
    const Window* c = Find(child);
    return p != nullptr && c != nullptr && c != p && IsDescendant(p, c) ? TRUE : FALSE;
}

HWND GetParent(HWND window) {
    std::lock_guard lock(Lock());
    const Window* w = Find(window);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    const Window* up = w->parent != nullptr ? w->parent : w->owner;
    return up != nullptr ? up->handle : nullptr;
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
    return AccessField(window, index, sizeof(LONG_PTR), 0, false);
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
    return AccessField(window, index, sizeof(LONG_PTR), value, true);
}

LONG GetWindowLongW(HWND window, int index) {
    return static_cast<LONG>(AccessField(window, index, sizeof(LONG), 0, false));
}

LONG SetWindowLongW(HWND window, int index, LONG value) {
    return static_cast<LONG>(AccessField(window, index, sizeof(LONG), value, true));
}

int GetDlgCtrlID(HWND window) {
    return static_cast<int>(GetWindowLongPtrW(window, GWLP_ID));
}

BOOL SetWindowTextW(HWND window, LPCWSTR text) {
    const std::u16string copy = text != nullptr ? std::u16string(text) : std::u16string();
    SendRequest request{window, WM_SETTEXT, 0, 0, copy.c_str(), (copy.size() + 1) * sizeof(char16_t)};
    bool answered = false;
    const LRESULT result = Send(request, &answered);
    return answered && result != 0 ? TRUE : FALSE;
}

int GetWindowTextW(HWND window, LPWSTR text, int units) {
    if (text == nullptr || units <= 0)
        return 0;
    {
        std::lock_guard lock(Lock());
        const Window* w = Find(window);
        if (w == nullptr) {
            text[0] = 0;
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        if (w->queue->processId != CurrentProcessId())
            return CopyText(w->text, text, units);
    }
    return static_cast<int>(
        Send(window, WM_GETTEXT, static_cast<WPARAM>(units), reinterpret_cast<LPARAM>(text)));
}

int GetWindowTextLengthW(HWND window) {
    {
        std::lock_guard lock(Lock());
        const Window* w = Find(window);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        if (w->queue->processId != CurrentProcessId())
            return static_cast<int>(w->text.size());
    }
    return static_cast<int>(Send(window, WM_GETTEXTLENGTH, 0, 0));
}

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
    return FindAmong(nullptr, nullptr, className, windowName);
}

HWND FindWindowA(LPCSTR className, LPCSTR windowName) {
    return FindWindowExA(nullptr, nullptr, className, windowName);
}

HWND FindWindowExW(HWND parent, HWND childAfter, LPCWSTR className, LPCWSTR windowName) {
    return FindAmong(parent, childAfter, className, windowName);
}

HWND FindWindowExA(HWND parent, HWND childAfter, LPCSTR className, LPCSTR windowName) {
    const WideName cls(className);
    const WideName title(windowName);
    return FindAmong(parent, childAfter, cls.pointer, title.pointer);
}

BOOL EnableWindow(HWND window, BOOL enable) {
    bool wasDisabled = false;
    bool dropFocus = false;
    {
        std::lock_guard lock(Lock());
        Window* w = Find(window);
        if (w == nullptr)
            return platform::win32::FailWithError(ERROR_INVALID_WINDOW_HANDLE);
        wasDisabled = (w->style & WS_DISABLED) != 0;
        if (wasDisabled == (enable == FALSE))
            return wasDisabled ? TRUE : FALSE;
        if (enable != FALSE) {
            w->style &= ~WS_DISABLED;
        } else {
            w->style |= WS_DISABLED;
            const Window* focus = State().focus != nullptr ? Find(State().focus) : nullptr;
            dropFocus = focus != nullptr && IsDescendant(w, focus);
        }
    }
    if (dropFocus)
        MoveFocus(nullptr);
    Send(window, WM_ENABLE, enable != FALSE ? TRUE : FALSE, 0);
    return wasDisabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND window) {
    std::lock_guard lock(Lock());
    const Window* w = Find(window);
    return w != nullptr && (w->style & WS_DISABLED) == 0 ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId) {
    std::lock_guard lock(Lock());
    const Window* w = Find(window);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (processId != nullptr)
        *processId = w->queue->processId;
    return w->queue->threadId;
}

LRESULT CallWindowProcW(WNDPROC procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return procedure != nullptr ? procedure(window, message, wParam, lParam) : 0;
}

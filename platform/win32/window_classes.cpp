// Window classes: registration per process and module instance, lookup by name or atom, and the class
// fields and extra bytes of a window's class.
#include "platform/win32/window_classes.h"
#include "platform/win32/internal/desktop_state.h"
#include "platform/win32/internal/status_errors.h"
#include "platform/win32/last_error.h"
#include "platform/win32/resources.h"

#include <cstring>

namespace platform::win32::desktop {
namespace {

bool SameName(const WindowClass& c, LPCWSTR name) {
    // An atom travels in the pointer's own value, so it is compared as a number before anything
    // could read it as text. Real text is folded on both sides, which makes the comparison ignore
    // case.
    if (IS_INTRESOURCE(name))
        return c.atom == static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(name));
    return Fold(name) == Fold(c.name);
}

bool IsGlobal(const WindowClass& c) {
    return (c.style & CS_GLOBALCLASS) != 0;
}

// The registered class of the process that a name and an instance name exactly (a local class of that
// instance, or a global class registered with it; a global class registered with another instance when
// exactOnly is false).
std::shared_ptr<WindowClass> Registered(ULONG pid, LPCWSTR name, HINSTANCE instance, bool exactOnly) {
    // Callers hold Lock(), since the loop walks the shared class list.
    std::shared_ptr<WindowClass> global;
    for (const std::shared_ptr<WindowClass>& c : State().classes) {
        if (c->processId != pid || !SameName(*c, name))
            continue;
        if (c->instance == instance)
            return c;
        // A global class is only remembered while the search goes on, so a class of the exact
        // instance wins even when it stands later in the list.
        if (IsGlobal(*c) && !exactOnly)
            global = c;
    }
    return global;
}

ATOM Register(const WNDCLASSEXW& d) {
    // The order matters: null and atom values are ruled out before the first character of the name
    // is read. An atom is accepted for lookups but not as the name of a new class.
    if (d.lpfnWndProc == nullptr || d.lpszClassName == nullptr || IS_INTRESOURCE(d.lpszClassName) ||
        d.lpszClassName[0] == 0 || d.cbClsExtra < 0 || d.cbClsExtra > kMaxClassExtraBytes ||
        d.cbWndExtra < 0 || d.cbWndExtra > kMaxClassExtraBytes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The lock is held from here to the insertion, so two threads cannot both pass the duplicate
    // check and register the same name.
    std::lock_guard lock(Lock());
    const ULONG pid = CurrentProcessId();
    // A process's exit unregisters its classes; one added after that would outlive the cleanup.
    if (State().exitedProcesses.contains(pid)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    const bool global = (d.style & CS_GLOBALCLASS) != 0;
    for (const std::shared_ptr<WindowClass>& c : State().classes) {
        // Two modules may each have a local class of the same name, because their instances
        // differ. If either the new or the existing class is global, the name clashes whatever the
        // instances are.
        if (c->processId == pid && SameName(*c, d.lpszClassName) &&
            (c->instance == d.hInstance || global || IsGlobal(*c))) {
            SetLastError(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
    }
    auto c = std::make_shared<WindowClass>();
    c->name = d.lpszClassName;
    c->atom = AtomFor(c->name);
    // An atom of 0 is the failure answer of registration, so it can never identify a class.
    // Nothing has been added to the list yet, so returning here leaves it unchanged.
    if (c->atom == 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    c->processId = pid;
    c->instance = d.hInstance;
    c->style = d.style;
    c->proc = d.lpfnWndProc;
    c->clsExtraBytes = d.cbClsExtra;
    c->wndExtraBytes = d.cbWndExtra;
    // The size of this zeroed block is also the limit that later extra-byte accesses are checked
    // against.
    c->extra.assign(static_cast<std::size_t>(d.cbClsExtra), 0);
    c->icon = d.hIcon;
    c->iconSm = d.hIconSm;
    c->cursor = d.hCursor;
    c->background = d.hbrBackground;
    // Menu text is copied and menuName points into that copy, so the caller may release its
    // buffer. The pointer is tied to this object: copying the WindowClass would leave the copy
    // pointing into the original. Integer resources and null have no text and are kept as they
    // are.
    if (d.lpszMenuName != nullptr && !IS_INTRESOURCE(d.lpszMenuName)) {
        c->menuNameText = d.lpszMenuName;
        c->menuName = c->menuNameText.c_str();
    } else {
        c->menuName = d.lpszMenuName;
    }
    State().classes.push_back(c);
    SetLastError(ERROR_SUCCESS);
    return c->atom;
}

// An extra-byte field of `bytes` at offset inside a block of `size`.
bool ExtraFits(int offset, std::size_t bytes, std::size_t size) {
    // The sign is tested first because a negative offset would turn into a huge unsigned number.
    // For 8 bytes in a block of 16, offset 8 fits (8 + 8 = 16) and offset 9 does not.
    return offset >= 0 && static_cast<std::size_t>(offset) + bytes <= size;
}

} // namespace

// The lookup falls back to a global class registered by another module of the process. The caller
// must hold Lock().
std::shared_ptr<WindowClass> FindClass(ULONG pid, LPCWSTR name, HINSTANCE instance) {
    return Registered(pid, name, instance, false);
}

} // namespace platform::win32::desktop

using namespace platform::win32::desktop;

ATOM RegisterClassW(const WNDCLASSW* description) {
    if (description == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const WNDCLASSW& d = *description;
    // The values are positional and must follow the member order of WNDCLASSEXW. The closing
    // nullptr is the small icon, which the shorter structure lacks.
    const WNDCLASSEXW ex{sizeof(WNDCLASSEXW), d.style,        d.lpfnWndProc,   d.cbClsExtra,
                         d.cbWndExtra,        d.hInstance,    d.hIcon,         d.hCursor,
                         d.hbrBackground,     d.lpszMenuName, d.lpszClassName, nullptr};
    return Register(ex);
}

ATOM RegisterClassExW(const WNDCLASSEXW* description) {
    if (description == nullptr || description->cbSize != sizeof(WNDCLASSEXW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return Register(*description);
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance) {
    if (className == nullptr)
        return platform::win32::FailWithError(ERROR_CLASS_DOES_NOT_EXIST);
    std::lock_guard lock(Lock());
    // The exact lookup keeps one module from unregistering a global class that another module
    // registered.
    std::shared_ptr<WindowClass> c = Registered(CurrentProcessId(), className, instance, true);
    if (c == nullptr)
        return platform::win32::FailWithError(ERROR_CLASS_DOES_NOT_EXIST);
    // Windows reach their class through cls, so the class stays registered until the count of its
    // windows is back to 0.
    if (c->windows > 0)
        return platform::win32::FailWithError(ERROR_CLASS_HAS_WINDOWS);
    std::erase(State().classes, c);
    return TRUE;
}

BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR className, WNDCLASSEXW* description) {
    if (className == nullptr || description == nullptr)
        return platform::win32::FailWithError(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(Lock());
    std::shared_ptr<WindowClass> c = FindClass(CurrentProcessId(), className, instance);
    if (c == nullptr)
        return platform::win32::FailWithError(ERROR_CLASS_DOES_NOT_EXIST);
    *description = WNDCLASSEXW{sizeof(WNDCLASSEXW), c->style,    c->proc,         c->clsExtraBytes,
                               c->wndExtraBytes,    c->instance, c->icon,         c->cursor,
                               c->background,       c->menuName, c->name.c_str(), c->iconSm};
    // The atom serves as the TRUE answer; it is non-zero because registration refuses an atom of
    // 0.
    return c->atom;
}

int GetClassNameW(HWND window, LPWSTR name, int units) {
    std::lock_guard lock(Lock());
    Window* w = Find(window);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // The name comes back with the letter case it was registered with, as folding is applied only
    // in comparisons.
    return CopyText(w->cls->name, name, units);
}

// A result of 0 may also be a stored value. The successful paths do not set the last error, so a
// caller who must tell the two apart clears it before the call.
ULONG_PTR GetClassLongPtrW(HWND window, int index) {
    std::lock_guard lock(Lock());
    Window* w = Find(window);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    const WindowClass& c = *w->cls;
    switch (index) {
    case GCLP_MENUNAME:
        return reinterpret_cast<ULONG_PTR>(c.menuName);
    case GCLP_HBRBACKGROUND:
        return reinterpret_cast<ULONG_PTR>(c.background);
    case GCLP_HCURSOR:
        return reinterpret_cast<ULONG_PTR>(c.cursor);
    case GCLP_HICON:
        return reinterpret_cast<ULONG_PTR>(c.icon);
    case GCLP_HICONSM:
        return reinterpret_cast<ULONG_PTR>(c.iconSm);
    case GCLP_HMODULE:
        return reinterpret_cast<ULONG_PTR>(c.instance);
    case GCL_CBWNDEXTRA:
        return static_cast<ULONG_PTR>(c.wndExtraBytes);
    case GCL_CBCLSEXTRA:
        return static_cast<ULONG_PTR>(c.clsExtraBytes);
    case GCLP_WNDPROC:
        return reinterpret_cast<ULONG_PTR>(c.proc);
    case GCL_STYLE:
        return c.style;
    case GCW_ATOM:
        return c.atom;
    default:
        break;
    }
    ULONG_PTR value = 0;
    // Negative indexes without a case above also arrive here and are refused by the sign test.
    if (!ExtraFits(index, sizeof value, c.extra.size())) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    // The offset need not be a multiple of 8, so the bytes are copied instead of being read
    // through a cast pointer.
    std::memcpy(&value, c.extra.data() + index, sizeof value);
    return value;
}

// The change is made in the class itself, so it is visible through every window that shares the
// class, not just the one passed in.
ULONG_PTR SetClassLongPtrW(HWND window, int index, LONG_PTR value) {
    std::lock_guard lock(Lock());
    Window* w = Find(window);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    WindowClass& c = *w->cls;
    // The fields are handles, a procedure pointer and an integer, and the C-style casts convert
    // each of them with one piece of code. The reference is stripped from decltype so that the
    // cast yields a plain value of the field's type.
    const auto swap = [value](auto& field) {
        const ULONG_PTR previous = (ULONG_PTR)(field);
        field = (std::remove_reference_t<decltype(field)>)(value);
        return previous;
    };
    switch (index) {
    case GCLP_HBRBACKGROUND:
        return swap(c.background);
    case GCLP_HCURSOR:
        return swap(c.cursor);
    case GCLP_HICON:
        return swap(c.icon);
    case GCLP_HICONSM:
        return swap(c.iconSm);
    case GCLP_WNDPROC:
        return swap(c.proc);
    case GCL_STYLE:
        return swap(c.style);
    default:
        break;
    }
    ULONG_PTR previous = 0;
    if (!ExtraFits(index, sizeof previous, c.extra.size())) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    // The old bytes must be read before the next line overwrites them, since they are the answer.
    std::memcpy(&previous, c.extra.data() + index, sizeof previous);
    std::memcpy(c.extra.data() + index, &value, sizeof value);
    return previous;
}

// The notification area: one list of icons per machine, under its own lock; messages are posted after
// the lock is let go.
#include "platform/win32/notify_icon.h"
#include "platform/win32/internal/notify_icons.h"
#include "platform/win32/internal/window_tree.h"
#include "platform/win32/last_error.h"
#include "platform/win32/message_queue.h"
#include "platform/win32/window.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace platform::win32::tray {
namespace {

struct State {
    std::mutex lock;         // guards icons
    std::vector<Icon> icons; // in the order added
};
// The one instance is built on first use and shared by the functions below; they take its lock
// themselves, as this accessor does not.
State& S() {
    static State s;
    return s;
}

// Call with S().lock held and keep it while using the result: an add or erase can invalidate the
// iterator. Gives end() when no icon has this key.
std::vector<Icon>::iterator Find(HWND window, UINT id) {
    return std::find_if(S().icons.begin(), S().icons.end(),
                        [&](const Icon& i) { return i.window == window && i.id == id; });
}

// Takes the fields flags names from the record.
void Take(Icon* icon, UINT flags, const NOTIFYICONDATAW& data) {
    // A field whose flag is clear keeps its value, so a modify with only NIF_TIP leaves the
    // message and the icon handle alone.
    if ((flags & NIF_MESSAGE) != 0)
        icon->callbackMessage = data.uCallbackMessage;
    if ((flags & NIF_ICON) != 0)
        icon->icon = data.hIcon;
    if ((flags & NIF_TIP) != 0) {
        // 128 units less one for the terminator: a tip with no terminator stops at 127 units, and
        // nothing past szTip is read.
        constexpr std::size_t kTipUnits = std::size(NOTIFYICONDATAW{}.szTip) - 1;
        std::size_t n = 0;
        while (n < kTipUnits && data.szTip[n] != u'\0')
            ++n;
        icon->tip.assign(data.szTip, n);
    }
}

} // namespace

std::vector<Icon> All() {
    std::lock_guard lock(S().lock);
    return S().icons;
}

// Copies the callback message under the lock, then posts once per mouse message in the given
// order. Null means no such icon or a callback message of 0; a failed post does not change the
// answer.
HWND Use(HWND window, UINT id, const std::vector<UINT>& mouseMessages) {
    UINT message = 0;
    {
        std::lock_guard lock(S().lock);
        auto it = Find(window, id);
        if (it == S().icons.end() || it->callbackMessage == 0)
            return nullptr;
        message = it->callbackMessage;
    }
    for (UINT mouse : mouseMessages)
        PostMessageW(window, message, id, static_cast<LPARAM>(mouse));
    return window;
}

std::vector<HWND> Restart() {
    {
        // Cleared before the broadcast, so icons that programs add in reply to it are not wiped.
        std::lock_guard lock(S().lock);
        S().icons.clear();
    }
    const UINT created = RegisterWindowMessageW(u"TaskbarCreated");
    std::vector<HWND> posted;
    for (HWND window : tree::TopLevelWindows())
        if (PostMessageW(window, created, 0, 0))
            posted.push_back(window);
    return posted;
}

void Reset() {
    std::lock_guard lock(S().lock);
    S().icons.clear();
}

void WindowGone(HWND window) {
    std::lock_guard lock(S().lock);
    std::erase_if(S().icons, [window](const Icon& i) { return i.window == window; });
}

} // namespace platform::win32::tray

BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data) {
    using namespace platform::win32::tray;
    if (data == nullptr || data->cbSize < kNotifyIconMinimumSize || message > NIM_DELETE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (message == NIM_ADD && !IsWindow(data->hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::lock_guard lock(S().lock);
    auto it = Find(data->hWnd, data->uID);
    switch (message) {
    case NIM_ADD: {
        if (it != S().icons.end())
            return FALSE;
        // Fields the flags leave out stay 0, null or empty; with callback message 0, Use finds
        // nothing to post.
        Icon icon{data->hWnd, data->uID, 0, nullptr, {}};
        Take(&icon, data->uFlags, *data);
        S().icons.push_back(std::move(icon));
        return TRUE;
    }
    case NIM_MODIFY:
        if (it == S().icons.end())
            return FALSE;
        Take(&*it, data->uFlags, *data);
        return TRUE;
    // Only NIM_DELETE gets here, as larger values were refused above.
    default:
        if (it == S().icons.end())
            return FALSE;
        S().icons.erase(it);
        return TRUE;
    }
}

// sim::desktop's shell side: a front over the shell's internal headers.
#include "platform/sim/desktop_shell.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/sim/desktop_settle.h"
#include "platform/sim/process.h"
#include "platform/win32/dialogs.h"
#include "platform/win32/internal/broadcasts.h"
#include "platform/win32/internal/desktop_control.h"
#include "platform/win32/internal/dialogs.h"
#include "platform/win32/internal/menus.h"
#include "platform/win32/internal/notify_icons.h"
#include "platform/win32/internal/window_shell.h"
#include "platform/win32/menus.h"
#include "platform/win32/message_queue.h"
#include "platform/win32/window_messages.h"

namespace sim::desktop {
namespace {

namespace menus = platform::win32::menus;
namespace tray = platform::win32::tray;

// Answers questions about menus, dialogs and tray icons, and acts as the user on them, by asking
// the shell's internal headers afresh on each call and copying their facts into this namespace's
// structs, with UTF-16 text turned into UTF-8. A call that chooses a bar command, presses a button
// or clicks an icon first hands the messages over, then waits for the receiving thread to handle
// them. True therefore means that both steps succeeded.
std::string Utf8(const std::u16string& text) {
    return platform::utf16::ToUtf8(text.data(), text.size());
}

// Recurses into each item's children, so the result keeps the nesting of the menu. Grayed and
// disabled are separate flag bits, and an item may carry one without the other.
std::vector<MenuItem> Convert(const std::vector<menus::ItemFacts>& facts) {
    std::vector<MenuItem> out;
    for (const menus::ItemFacts& f : facts) {
        MenuItem item;
        item.text = Utf8(f.text);
        item.id = f.id;
        item.separator = (f.flags & MF_SEPARATOR) != 0;
        item.popup = (f.flags & MF_POPUP) != 0;
        item.checked = (f.flags & MF_CHECKED) != 0;
        item.grayed = (f.flags & MF_GRAYED) != 0;
        item.disabled = (f.flags & MF_DISABLED) != 0;
        item.items = Convert(f.children);
        out.push_back(std::move(item));
    }
    return out;
}

// An item is tested before its submenu, so the first match in reading order wins. Separators and
// popups never match themselves, though a popup's children are still searched. The answer points
// into items and lives only as long as that vector.
const MenuItem* FindCommand(const std::vector<MenuItem>& items, std::uint32_t id) {
    for (const MenuItem& item : items) {
        if (!item.separator && !item.popup && item.id == id)
            return &item;
        if (const MenuItem* found = FindCommand(item.items, id))
            return found;
    }
    return nullptr;
}

// The mouse messages of a click (twice: of a double click) with the button.
std::vector<UINT> ClickMessages(Button button, bool twice) {
    // Windows numbers each button's down, up and double-click messages consecutively, which the
    // additions below rely on. Left is 0x201, 0x202, 0x203, so a left double click yields 0x201,
    // 0x202, 0x203, 0x202.
    const UINT down = button == Button::Left    ? WM_LBUTTONDOWN
                      : button == Button::Right ? WM_RBUTTONDOWN
                                                : WM_MBUTTONDOWN;
    const UINT up = down + 1, dbl = down + 2;
    return twice ? std::vector<UINT>{down, up, dbl, up} : std::vector<UINT>{down, up};
}

} // namespace

std::vector<MenuItem> menuItems(HMENU menu) {
    std::vector<menus::ItemFacts> facts;
    // A menu that cannot be described gives the same empty list as a menu without items.
    return menus::Describe(menu, &facts) ? Convert(facts) : std::vector<MenuItem>{};
}

std::vector<MenuItem> menuBar(HWND window) {
    const HMENU bar = platform::win32::shell::WindowMenu(window);
    return bar != nullptr ? menuItems(bar) : std::vector<MenuItem>{};
}

std::optional<MenuItem> menuBarItem(HWND window, std::uint32_t id) {
    const std::vector<MenuItem> items = menuBar(window);
    const MenuItem* found = FindCommand(items, id);
    // Copies the item out, because found points into the local items vector, which dies on return.
    return found != nullptr ? std::optional<MenuItem>(*found) : std::nullopt;
}

bool chooseMenuItem(HWND window, std::uint32_t id) {
    return menus::ChooseFromBar(window, id) && detail::Settle(window);
}

void choosePopupItem(std::uint32_t id) {
    menus::ScriptPopupChoice(id);
}

std::size_t unusedPopupChoices() {
    return menus::ScriptedPopupChoicesLeft();
}

std::vector<TrackedPopup> takeTrackedPopups() {
    std::vector<TrackedPopup> out;
    for (const menus::Tracked& t : menus::TakeTracked())
        out.push_back({t.menu, t.window, t.at, t.chosen});
    return out;
}

std::size_t liveMenus(PEPROCESS process) {
    // Id 0 stands for every process here.
    return menus::Live(process != nullptr ? sim::process::id(process) : 0);
}

std::vector<Dialog> dialogs() {
    std::vector<Dialog> out;
    for (const platform::win32::dialogs::Running& d : platform::win32::dialogs::All())
        out.push_back({d.dialog, d.owner, d.threadId});
    return out;
}

bool pressDialogButton(HWND dialog, int id) {
    bool running = false;
    // A handle that is not among the running dialogs is refused before anything is posted to it.
    for (const platform::win32::dialogs::Running& d : platform::win32::dialogs::All())
        running = running || d.dialog == dialog;
    if (!running)
        return false;
    namespace control = platform::win32::control;
    // Both facts are read before the post, because handling the button may close the dialog, and
    // its handle could then no longer be asked.
    const bool callers = control::IsCallersWindow(dialog);
    const ULONG process = control::ProcessOf(dialog);
    // The low word carries the id and the high word BN_CLICKED, which is 0, so id 1 gives a wParam
    // of 1. Only the low 16 bits of id survive.
    if (!PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<std::uint32_t>(id), BN_CLICKED),
                      reinterpret_cast<LPARAM>(GetDlgItem(dialog, id))))
        return false;
    // The caller's own dialog needs its queue served by this thread. For any other, the process
    // found earlier is waited for, up to 10 seconds.
    return callers ? detail::Settle(dialog) : control::WaitIdle(process, std::chrono::seconds(10));
}

bool endSession(bool logoff) {
    return platform::win32::broadcasts::EndSession(logoff);
}

std::vector<TrayIcon> trayIcons() {
    std::vector<TrayIcon> out;
    for (const tray::Icon& i : tray::All())
        out.push_back({i.window, i.id, i.callbackMessage, i.icon, Utf8(i.tip)});
    return out;
}

bool clickTrayIcon(HWND window, std::uint32_t id, Button button) {
    // The wait is on the window Use answers; null means nothing was delivered, so there is nothing
    // to wait for.
    const HWND used = tray::Use(window, id, ClickMessages(button, false));
    return used != nullptr && detail::Settle(used);
}

bool doubleClickTrayIcon(HWND window, std::uint32_t id, Button button) {
    const HWND used = tray::Use(window, id, ClickMessages(button, true));
    return used != nullptr && detail::Settle(used);
}

bool restartShell() {
    bool all = true;
    // Settle stands on the left of && so that it runs for each window even after one has failed.
    // If the first of three times out, the other two are still waited for and the answer is false.
    for (HWND window : tray::Restart())
        all = detail::Settle(window) && all;
    return all;
}

} // namespace sim::desktop

// Menus: one table per machine of menu records by handle, under one lock that is never held while a
// window is called (WM_COMMAND is posted after the lock is let go). A popup item owns its submenu:
// destroying a menu destroys the submenus below it, and a submenu cannot be given to a second item.
#include "platform/win32/menus.h"
#include "platform/win32/current_process.h"
#include "platform/win32/internal/menus.h"
#include "platform/win32/internal/resources.h"
#include "platform/win32/internal/window_shell.h"
#include "platform/win32/last_error.h"
#include "platform/win32/message_queue.h"
#include "platform/win32/wide_strings.h"
#include "platform/win32/window.h"
#include "platform/win32/window_messages.h"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace platform::win32::menus {
namespace {

// The state and kind bits together are all that Append keeps of a caller's flags.
constexpr UINT kStateBits = MF_GRAYED | MF_DISABLED | MF_CHECKED;
constexpr UINT kKindBits = MF_POPUP | MF_SEPARATOR;
constexpr std::uintptr_t kFirstHandle = 0x00D00000;

// A popup keeps id 0 and is reached through submenu; a command has an id of at most 0xFFFF and no
// submenu; a separator has neither, nor a text.
struct Item {
    UINT flags;
    UINT id;
    HMENU submenu; // popups only
    std::u16string text;
};

// processId is the process that created the menu, which Live counts by and ProcessExited cleans up
// by. owned is never cleared: the record goes together with the item's menu, or DestroyMenu
// detaches it and destroys it.
struct Menu {
    ULONG processId;
    bool owned = false; // a popup item holds it
    std::vector<Item> items;
};

struct State {
    std::mutex lock; // guards everything below
    std::map<HMENU, Menu> menus;
    std::uint64_t issued = 0; // handles are never reused within a machine
    std::deque<UINT> popupScript;
    std::vector<Tracked> tracked;
};
// Constructed on the first call, which the language makes thread-safe. The helpers below reach it
// without locking, and since std::mutex is not recursive they must not take the lock themselves.
State& S() {
    static State s;
    return s;
}

// ---- with the lock held ----------------------------------------------------------------------------

Menu* Find(HMENU menu) {
    // The pointer outlives additions of other menus, because std::map does not move its records;
    // it dies with the menu's own record and must not be used once the lock is let go.
    auto it = S().menus.find(menu);
    return it != S().menus.end() ? &it->second : nullptr;
}

HMENU Make() {
    State& s = S();
    // issued is raised before use, so the first handle is 0x00D00004 and the next 0x00D00008; null
    // is never given out.
    const HMENU handle = reinterpret_cast<HMENU>(kFirstHandle + 4 * ++s.issued);
    s.menus.emplace(handle, Menu{GetCurrentProcessId(), false, {}});
    return handle;
}

void Destroy(HMENU menu) {
    auto it = S().menus.find(menu);
    if (it == S().menus.end())
        return;
    // The items are moved out first because erasing the record would destroy the list the loop
    // still needs. A handle without a record is skipped quietly.
    std::vector<Item> items = std::move(it->second.items);
    S().menus.erase(it);
    for (const Item& item : items)
        if (item.submenu != nullptr)
            Destroy(item.submenu);
}

// True when target is menu or lies below it.
bool Contains(HMENU menu, HMENU target) {
    // A menu contains itself, which is how Append also refuses to hang a menu under itself.
    if (menu == target)
        return true;
    const Menu* m = Find(menu);
    if (m != nullptr)
        for (const Item& item : m->items)
            if (item.submenu != nullptr && Contains(item.submenu, target))
                return true;
    return false;
}

// The first command item with that id, depth first; *reachable tells whether it and every popup on the
// way are enabled.
Item* FindCommand(HMENU menu, UINT id, bool* reachable) {
    Menu* m = Find(menu);
    if (m == nullptr)
        return nullptr;
    for (Item& item : m->items) {
        const bool enabled = (item.flags & (MF_GRAYED | MF_DISABLED)) == 0;
        // Popups and separators are passed over here, so their id 0 never matches. The search ends
        // at the first match even when that item is disabled and a later one with the same id is
        // not.
        if ((item.flags & kKindBits) == 0 && item.id == id) {
            if (reachable != nullptr)
                *reachable = enabled;
            return &item;
        }
        if (item.submenu != nullptr)
            if (Item* found = FindCommand(item.submenu, id, reachable)) {
                // Each level adds its own popup's state on the way back: an enabled command under
                // a grayed popup starts as true and becomes false here. When nothing is found,
                // *reachable is left as it was.
                if (reachable != nullptr)
                    *reachable = *reachable && enabled;
                return found;
            }
    }
    return nullptr;
}

// The item named by (item, flags); sets ERROR_INVALID_MENU_HANDLE for no menu.
Item* Locate(HMENU menu, UINT item, UINT flags) {
    Menu* m = Find(menu);
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return nullptr;
    }
    // A position counts separators and covers this level only, while an id is searched for through
    // all submenus. Without a match the answer is null and the last error stays unchanged.
    if ((flags & MF_BYPOSITION) != 0)
        return item < m->items.size() ? &m->items[item] : nullptr;
    return FindCommand(menu, item, nullptr);
}

void Describe(const Menu& m, std::vector<ItemFacts>* out) {
    for (const Item& item : m.items) {
        ItemFacts f{item.flags, item.id, item.text, {}};
        // A popup whose submenu has no record is listed with no children.
        if (const Menu* sub = item.submenu != nullptr ? Find(item.submenu) : nullptr)
            Describe(*sub, &f.children);
        out->push_back(std::move(f));
    }
}

bool Append(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text) {
    Menu* m = Find(menu);
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return false;
    }
    Item item{flags & (kStateBits | kKindBits), 0, nullptr, {}};
    // A separator wins over the other flags: its state bits, id and text are dropped.
    if ((flags & MF_SEPARATOR) != 0) {
        item.flags = MF_SEPARATOR;
    } else {
        if (text != nullptr)
            item.text.assign(text, static_cast<std::size_t>(lstrlenW(text)));
        if ((flags & MF_POPUP) != 0) {
            const HMENU sub = reinterpret_cast<HMENU>(id);
            Menu* s = Find(sub);
            // All checks come before the first change, so a refused call leaves both menus as they
            // were. Contains keeps the menus free of loops, on which the recursive helpers would
            // never end: if B hangs under A, appending A to B is refused because A contains B.
            if (s == nullptr || s->owned || Contains(sub, menu)) {
                SetLastError(s == nullptr ? ERROR_INVALID_MENU_HANDLE : ERROR_INVALID_PARAMETER);
                return false;
            }
            s->owned = true;
            item.submenu = sub;
        } else {
            item.id = static_cast<UINT>(id & 0xFFFF); // command identifiers travel in a word of wParam
        }
    }
    m->items.push_back(std::move(item));
    return true;
}

// Builds the template's level starting at items[*i] into menu; stops after the level's last item.
void Build(const res::MenuItem* items, std::size_t count, std::size_t* i, HMENU menu) {
    // The template is a flat list with each popup directly followed by its children, and *i is
    // shared by all levels. For File (popup), Open, Exit (end), Help (popup, end), About (end),
    // the inner call takes Open and Exit, the outer one resumes at Help, and a second inner call
    // takes About.
    while (*i < count) {
        const res::MenuItem& t = items[(*i)++];
        // These bits go to Append unconverted, so the res:: values must equal MF_GRAYED and
        // MF_CHECKED.
        const UINT state = t.flags & (res::kMenuGrayed | res::kMenuChecked);
        if ((t.flags & res::kMenuSeparator) != 0) {
            Append(menu, MF_SEPARATOR, 0, nullptr);
        } else if ((t.flags & res::kMenuPopup) != 0) {
            const HMENU sub = Make();
            Build(items, count, i, sub);
            Append(menu, MF_POPUP | state, reinterpret_cast<UINT_PTR>(sub), t.text);
        } else {
            Append(menu, MF_STRING | state, t.id, t.text);
        }
        // t is still the popup itself here, not its last child, so a popup that closes its level
        // does so after its children are built.
        if ((t.flags & res::kMenuEnd) != 0)
            return;
    }
}

} // namespace

bool Describe(HMENU menu, std::vector<ItemFacts>* items) {
    std::lock_guard lock(S().lock);
    const Menu* m = Find(menu);
    if (m == nullptr)
        return false;
    // Cleared only once the menu is found; an unknown handle leaves the caller's list alone.
    items->clear();
    Describe(*m, items);
    return true;
}

bool ChooseFromBar(HWND window, UINT id) {
    // Read before the menu lock is taken, so that the lock is not held during a call into the
    // window side.
    const HMENU bar = shell::WindowMenu(window);
    {
        std::lock_guard lock(S().lock);
        bool reachable = false;
        if (bar == nullptr || FindCommand(bar, id, &reachable) == nullptr || !reachable)
            return false;
    }
    // No id is cut here: Append stores at most 0xFFFF, so a larger one was not found above. The
    // high word 0 marks a menu command.
    return PostMessageW(window, WM_COMMAND, MAKEWPARAM(id, 0), 0) != FALSE;
}

void ScriptPopupChoice(UINT id) {
    std::lock_guard lock(S().lock);
    S().popupScript.push_back(id);
}

std::size_t ScriptedPopupChoicesLeft() {
    std::lock_guard lock(S().lock);
    return S().popupScript.size();
}

std::vector<Tracked> TakeTracked() {
    std::lock_guard lock(S().lock);
    // Hands over the records and leaves an empty list, so each one is reported once.
    return std::exchange(S().tracked, {});
}

std::size_t Live(ULONG processId) {
    std::lock_guard lock(S().lock);
    std::size_t n = 0;
    // Submenus count as menus of their own; processId 0 counts those of every process.
    for (const auto& [handle, m] : S().menus)
        n += processId == 0 || m.processId == processId ? 1 : 0;
    return n;
}

void Reset() {
    State& s = S();
    std::lock_guard lock(s.lock);
    // issued is deliberately absent from this list: a handle kept from before the reset then
    // matches no new menu.
    s.menus.clear();
    s.popupScript.clear();
    s.tracked.clear();
}

void ProcessExited(ULONG processId) {
    std::lock_guard lock(S().lock);
    // The handles are collected first because Destroy erases from the map being walked. Owned
    // menus are left to the menu that holds them, even when that one belongs to another process.
    std::vector<HMENU> theirs;
    for (const auto& [handle, m] : S().menus)
        if (m.processId == processId && !m.owned)
            theirs.push_back(handle);
    for (HMENU menu : theirs)
        Destroy(menu);
}

} // namespace platform::win32::menus

using namespace platform::win32::menus;

HMENU CreateMenu() {
    std::lock_guard lock(S().lock);
    return Make();
}

HMENU CreatePopupMenu() {
    // Both kinds share one record type. The lock is taken inside CreateMenu, so taking it here too
    // would deadlock.
    return CreateMenu();
}

BOOL DestroyMenu(HMENU menu) {
    std::lock_guard lock(S().lock);
    Menu* m = Find(menu);
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    // A submenu destroyed on its own leaves its popup item without one.
    if (m->owned)
        for (auto& [handle, other] : S().menus)
            for (Item& item : other.items)
                if (item.submenu == menu) {
                    // Without MF_POPUP the item counts as a plain command with id 0, and
                    // GetSubMenu answers null for it.
                    item.submenu = nullptr;
                    item.flags &= ~MF_POPUP;
                }
    Destroy(menu);
    return TRUE;
}

HMENU LoadMenuW(HINSTANCE instance, LPCWSTR name) {
    const platform::win32::res::Entry* entry =
        platform::win32::FindResourceEntry(instance, platform::win32::res::Type::Menu, name);
    if (entry == nullptr) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard lock(S().lock);
    const HMENU menu = Make();
    std::size_t i = 0;
    // Each call takes at least one item, so the loop ends; items after an early end are added to
    // the same top level. An empty template gives an empty menu.
    while (i < entry->size) // the top level may end early only on a malformed template
        Build(platform::win32::MenuItemsOf(*entry), entry->size, &i, menu);
    return menu;
}

BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text) {
    std::lock_guard lock(S().lock);
    return Append(menu, flags, id, text) ? TRUE : FALSE;
}

HMENU GetMenu(HWND window) {
    return platform::win32::shell::WindowMenu(window);
}

BOOL SetMenu(HWND window, HMENU menu) {
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if ((GetWindowLongW(window, GWL_STYLE) & WS_CHILD) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A null menu skips the check and takes the bar off the window. The lock covers only the
    // lookup and is released before the window is changed.
    if (menu != nullptr) {
        std::lock_guard lock(S().lock);
        if (Find(menu) == nullptr) {
            SetLastError(ERROR_INVALID_MENU_HANDLE);
            return FALSE;
        }
    }
    return platform::win32::shell::SetWindowMenu(window, menu) ? TRUE : FALSE;
}

BOOL DrawMenuBar(HWND window) {
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Only the handle is checked; nothing is drawn here.
    return TRUE;
}

HMENU GetSubMenu(HMENU menu, int position) {
    std::lock_guard lock(S().lock);
    // A negative position is turned away before the cast and, unlike an unknown menu, sets no
    // error.
    const Item* item = position >= 0 ? Locate(menu, static_cast<UINT>(position), MF_BYPOSITION) : nullptr;
    return item != nullptr ? item->submenu : nullptr;
}

int GetMenuItemCount(HMENU menu) {
    std::lock_guard lock(S().lock);
    const Menu* m = Find(menu);
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return -1;
    }
    return static_cast<int>(m->items.size());
}

UINT GetMenuItemID(HMENU menu, int position) {
    std::lock_guard lock(S().lock);
    const Item* item = position >= 0 ? Locate(menu, static_cast<UINT>(position), MF_BYPOSITION) : nullptr;
    if (item == nullptr)
        return kNoMenuItem;
    // A popup has no command id to give; a separator answers its id 0.
    return item->submenu != nullptr ? kNoMenuItem : item->id;
}

DWORD CheckMenuItem(HMENU menu, UINT item, UINT flags) {
    std::lock_guard lock(S().lock);
    Item* it = Locate(menu, item, flags);
    if (it == nullptr)
        return kNoMenuItem;
    // flags serves twice: MF_BYPOSITION selects the lookup and MF_CHECKED the new state, its
    // absence removing the mark. The old mark is returned, so 0 means unchecked, not failure.
    const DWORD before = it->flags & MF_CHECKED;
    it->flags = (it->flags & ~MF_CHECKED) | (flags & MF_CHECKED);
    return before;
}

BOOL EnableMenuItem(HMENU menu, UINT item, UINT flags) {
    std::lock_guard lock(S().lock);
    Item* it = Locate(menu, item, flags);
    if (it == nullptr)
        return static_cast<BOOL>(kNoMenuItem);
    const UINT before = it->flags & (MF_GRAYED | MF_DISABLED);
    // Both bits are replaced together, so flags with neither enables the item. As above, the
    // answer 0 means that it was enabled before.
    it->flags = (it->flags & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
    return static_cast<BOOL>(before);
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
    std::lock_guard lock(S().lock);
    const Item* it = Locate(menu, item, flags);
    if (it == nullptr)
        return kNoMenuItem;
    if (it->submenu != nullptr) {
        const Menu* sub = Find(it->submenu);
        const UINT count = sub != nullptr ? static_cast<UINT>(sub->items.size()) : 0;
        // The item count goes in the high byte, the flags in the low one: an enabled popup with 3
        // items gives 0x0310. The count wraps at 256, so 300 items read as 44.
        return ((count & 0xFF) << 8) | (it->flags & 0xFF);
    }
    return it->flags;
}

int GetMenuStringW(HMENU menu, UINT item, LPWSTR text, int units, UINT flags) {
    std::lock_guard lock(S().lock);
    const Item* it = Locate(menu, item, flags);
    if (it == nullptr)
        return 0;
    // A null buffer asks for the length, without the terminating null.
    if (text == nullptr)
        return static_cast<int>(it->text.size());
    if (units <= 0)
        return 0;
    // units includes the terminating null: with 4, "Open" is copied as "Ope" and the answer is 3.
    lstrcpynW(text, it->text.c_str(), units);
    return lstrlenW(text);
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND window, const RECT*) {
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    UINT chosen = 0;
    {
        State& s = S();
        std::lock_guard lock(s.lock);
        if (Find(menu) == nullptr) {
            SetLastError(ERROR_INVALID_MENU_HANDLE);
            return FALSE;
        }
        // No menu is shown: the answer comes from the script at once. The refusals above leave the
        // script untouched, and an empty script counts as no choice.
        if (!s.popupScript.empty()) {
            chosen = s.popupScript.front();
            s.popupScript.pop_front();
        }
        bool reachable = false;
        // A scripted id that is missing, disabled or under a disabled popup is used up all the
        // same and becomes 0, which is also what tracked records.
        if (chosen != 0 && (FindCommand(menu, chosen, &reachable) == nullptr || !reachable))
            chosen = 0;
        s.tracked.push_back({menu, window, POINT{x, y}, chosen});
    }
    // With TPM_RETURNCMD the id itself is the answer and no message is posted, so the caller must
    // act on it.
    if ((flags & TPM_RETURNCMD) != 0)
        return static_cast<BOOL>(chosen);
    if (chosen == 0)
        return FALSE;
    PostMessageW(window, WM_COMMAND, MAKEWPARAM(chosen, 0), 0);
    return TRUE;
}

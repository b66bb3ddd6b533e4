// Message boxes: recorded and answered from the script or the default; the list is the machine's (made
// empty at boot and shutdown).
#include "platform/win32/message_box.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/win32/current_process.h"
#include "platform/win32/internal/message_boxes.h"
#include "platform/win32/last_error.h"
#include "platform/win32/threads.h"
#include "platform/win32/wide_strings.h"
#include "platform/win32/window.h"

#include <array>
#include <deque>
#include <mutex>
#include <utility>

namespace platform::win32::boxes {
namespace {

// Records each message box in a machine-wide list and answers it at once instead of waiting for a
// user. MessageBoxW checks its arguments, takes the next scripted answer or else the default one,
// lets Choose turn it into a button the box really has, and appends the finished record. The
// functions in the boxes namespace read or empty that list and set up the answers, all under one
// lock.
struct State {
    std::mutex lock; // guards everything below
    std::vector<Shown> shown;
    std::deque<int> script;
    int defaultAnswer = 0;
};
State& S() {
    static State s;
    return s;
}

// Holds the same lock as the readers, and also clears the default answer, so nothing scripted
// before a boot carries over into it.
void Reset() {
    State& s = S();
    std::lock_guard lock(s.lock);
    s.shown.clear();
    s.script.clear();
    s.defaultAnswer = 0;
}

struct RegisterHook {
    RegisterHook() { platform::RegisterMachineHook({"message boxes", 540, &Reset, &Reset}); }
} g_hook;

// The buttons of each set, left to right (0: none), and the answer of closing the box.
struct ButtonSet {
    std::array<int, 3> buttons;
    int close;
};
constexpr std::array<ButtonSet, 6> kSets{{
    {{IDOK, 0, 0}, IDOK},
    {{IDOK, IDCANCEL, 0}, IDCANCEL},
    {{IDABORT, IDRETRY, IDIGNORE}, IDABORT},
    {{IDYES, IDNO, IDCANCEL}, IDCANCEL},
    {{IDYES, IDNO, 0}, IDNO},
    {{IDRETRY, IDCANCEL, 0}, IDCANCEL},
}};

// A wanted answer of 0 means the default button: style 0x103 (MB_YESNOCANCEL with MB_DEFBUTTON2)
// gives index 1, so IDNO. An index with no button behind it falls back to the first button.
int Choose(const ButtonSet& set, UINT style, int wanted) {
    if (wanted == 0) {
        const std::size_t index = (style & MB_DEFMASK) >> 8;
        return index < set.buttons.size() && set.buttons[index] != 0 ? set.buttons[index] : set.buttons[0];
    }
    for (int b : set.buttons)
        if (b != 0 && b == wanted)
            return b;
    // A scripted IDYES for an MB_OKCANCEL box ends here and yields IDCANCEL.
    return set.close;
}

std::u16string Copy(LPCWSTR text) {
    return text != nullptr ? std::u16string(text, static_cast<std::size_t>(lstrlenW(text)))
                           : std::u16string();
}

} // namespace

std::vector<Shown> All() {
    std::lock_guard lock(S().lock);
    return S().shown;
}

std::vector<Shown> Take() {
    std::lock_guard lock(S().lock);
    return std::exchange(S().shown, {});
}

void Script(int answer) {
    std::lock_guard lock(S().lock);
    S().script.push_back(answer);
}

std::size_t ScriptedLeft() {
    std::lock_guard lock(S().lock);
    return S().script.size();
}

void SetDefaultAnswer(int answer) {
    std::lock_guard lock(S().lock);
    S().defaultAnswer = answer;
}

} // namespace platform::win32::boxes

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    using namespace platform::win32::boxes;
    if (owner != nullptr && !IsWindow(owner)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    const UINT set = type & MB_TYPEMASK;
    // The mask lets values up to 15 through, so this check must come before kSets is indexed. Both
    // failures return before the script is touched and use up no answer.
    if (set >= kSets.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A box without a caption is titled "Error", as on the platform.
    Shown box{owner,
              Copy(text),
              caption != nullptr ? Copy(caption) : u"Error",
              type,
              GetCurrentProcessId(),
              GetCurrentThreadId(),
              0};
    State& s = S();
    std::lock_guard lock(s.lock);
    int wanted = s.defaultAnswer;
    // A scripted 0 is consumed like any other entry and selects the box's default button,
    // overriding defaultAnswer.
    if (!s.script.empty()) {
        wanted = s.script.front();
        s.script.pop_front();
    }
    box.answer = Choose(kSets[set], type, wanted);
    s.shown.push_back(box);
    return box.answer;
}

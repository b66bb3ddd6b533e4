#include "platform/win32/message_box.h"

#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/win32/internal/message_boxes.h"

#include <deque>
#include <mutex>

namespace {

constexpr std::size_t kMaxBoxes = 1000;       // older records are dropped
constexpr std::uint32_t kSystemProcessId = 4; // threads not bound to a user process

std::mutex g_lock; // guards g_boxes
std::deque<platform::win32::MessageBoxRecord> g_boxes;

std::string Text(LPCWSTR text) {
    return text != nullptr ? platform::utf16::ToUtf8(text) : std::string();
}

} // namespace

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    const PEPROCESS bound = platform::process::BoundProcess();
    platform::win32::MessageBoxRecord box{
        bound != nullptr ? bound->id : kSystemProcessId, owner, Text(text), Text(caption), type, IDOK};
    const int answer = box.answer;
    std::lock_guard lock(g_lock);
    if (g_boxes.size() == kMaxBoxes)
        g_boxes.pop_front();
    g_boxes.push_back(std::move(box));
    return answer;
}

namespace platform::win32 {

std::vector<MessageBoxRecord> TakeMessageBoxes() {
    std::lock_guard lock(g_lock);
    std::vector<MessageBoxRecord> out(g_boxes.begin(), g_boxes.end());
    g_boxes.clear();
    return out;
}

} // namespace platform::win32

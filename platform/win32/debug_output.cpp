// The debug output log: the newest kMaxLines strings, each with its process id.
#include "platform/win32/debug_output.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/win32/internal/user_accounting.h"

#include <deque>
#include <mutex>

namespace {

constexpr std::size_t kMaxLines = 10000;      // older lines are dropped
constexpr std::uint32_t kSystemProcessId = 4; // threads not bound to a user process

std::mutex g_lock; // guards g_lines
std::deque<platform::win32::DebugLine> g_lines;

void Append(std::string text) {
    // The thread's own process (no machine needs to run: modules write while they load).
    const PEPROCESS bound = platform::process::BoundProcess();
    const std::uint32_t id = bound != nullptr ? bound->id : kSystemProcessId;
    std::lock_guard lock(g_lock);
    if (g_lines.size() == kMaxLines)
        g_lines.pop_front();
    g_lines.push_back({id, std::move(text)});
}

} // namespace

void OutputDebugStringA(LPCSTR text) {
    if (text != nullptr)
        Append(text);
}

void OutputDebugStringW(LPCWSTR text) {
    if (text != nullptr)
        Append(platform::utf16::ToUtf8(text));
}

namespace platform::win32 {

std::vector<DebugLine> TakeDebugOutput() {
    std::lock_guard lock(g_lock);
    std::vector<DebugLine> out(g_lines.begin(), g_lines.end());
    g_lines.clear();
    return out;
}

} // namespace platform::win32

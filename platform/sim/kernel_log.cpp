// The machine's kernel log: DbgPrint's messages in order, at most kMaxEntries (the oldest go first).
#include "platform/sim/kernel_log.h"

#include "platform/kernel/internal/kernel_log_store.h"

#include <cstdio>
#include <deque>
#include <mutex>

namespace {

// Keeps kernel messages in a bounded queue that Append fills and entries and text copy out, with
// one mutex over the queue and the echo switch.
constexpr std::size_t kMaxEntries = 200'000;

std::mutex g_mutex; // guards g_entries, g_echo
std::deque<sim::kernel_log::Entry> g_entries;
bool g_echo = false;

} // namespace

namespace platform::klog {

void Append(std::uint32_t component, std::uint32_t level, std::string text) {
    std::lock_guard lock(g_mutex);
    // Echoing under the lock keeps stderr in the same order as the queue.
    if (g_echo) {
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }
    // Each append adds one entry, so testing for equality is enough: at 200,000 the oldest leaves
    // first and the size stays there.
    if (g_entries.size() == kMaxEntries)
        g_entries.pop_front();
    g_entries.push_back({component, level, std::move(text)});
}

// Leaves the echo setting as it was.
void Reset() {
    std::lock_guard lock(g_mutex);
    g_entries.clear();
}

} // namespace platform::klog

namespace sim::kernel_log {

std::vector<Entry> entries() {
    std::lock_guard lock(g_mutex);
    return {g_entries.begin(), g_entries.end()};
}

std::string text() {
    std::lock_guard lock(g_mutex);
    std::string all;
    for (const Entry& e : g_entries)
        all += e.text;
    return all;
}

void clear() {
    platform::klog::Reset();
}

void setEcho(bool on) {
    std::lock_guard lock(g_mutex);
    g_echo = on;
}

} // namespace sim::kernel_log

// The shared event log and switches of the test driver images and the tests.
#include "tests/platform_pnp/test_log.h"
#include "tests/platform_pnp/test_log_control.h"

#include <map>
#include <mutex>

namespace {

std::mutex g_lock; // guards g_log, g_switches
std::vector<std::string> g_log;
std::map<std::string, int> g_switches;

} // namespace

// Copies the text into the log, so the caller's buffer is free again on return.
extern "C" void PnpTestLog(const char* event) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_log.emplace_back(event);
}

// Uses find, not operator[], so that asking for a switch does not add it.
extern "C" int PnpTestSwitch(const char* name) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_switches.find(name);
    return it == g_switches.end() ? 0 : it->second;
}

namespace pnptest {

// Swaps under the lock: an event logged meanwhile lands either in this result or in the next one,
// and is not lost.
std::vector<std::string> takeLog() {
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<std::string> out;
    out.swap(g_log);
    return out;
}

void setSwitch(const std::string& name, int value) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_switches[name] = value;
}

void clearSwitches() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_switches.clear();
}

// An entry is taken once even when several prefixes match, for the inner loop stops at the first
// match. An empty prefix matches everything.
std::vector<std::string> only(const std::vector<std::string>& log, const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    for (const std::string& e : log)
        for (const std::string& p : prefixes)
            if (e.compare(0, p.size(), p) == 0) {
                out.push_back(e);
                break;
            }
    return out;
}

} // namespace pnptest

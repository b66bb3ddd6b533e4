// The verifier's reports: each names the call that broke a rule. Abort mode prints the message and
// aborts the process; Record mode keeps it for the test (platform/sim/verifier.h).
#include "platform/kernel/internal/verifier.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

std::mutex g_mutex; // guards g_mode and g_violations
platform::verifier::Mode g_mode = platform::verifier::Mode::Abort;
std::vector<std::string> g_violations;

} // namespace

namespace platform {

void VerifierFail(const char* call, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string message = std::string(call) + ": " + text;
    std::unique_lock lock(g_mutex);
    if (g_mode == verifier::Mode::Record) {
        g_violations.push_back(std::move(message));
        return;
    }
    lock.unlock();
    std::fprintf(stderr, "VERIFIER: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

namespace verifier {

void SetMode(Mode mode) {
    std::lock_guard lock(g_mutex);
    g_mode = mode;
}

Mode CurrentMode() {
    std::lock_guard lock(g_mutex);
    return g_mode;
}

std::vector<std::string> Violations() {
    std::lock_guard lock(g_mutex);
    return g_violations;
}

void Clear() {
    std::lock_guard lock(g_mutex);
    g_violations.clear();
}

bool Take(const std::vector<std::string>& texts) {
    std::lock_guard lock(g_mutex);
    for (auto it = g_violations.begin(); it != g_violations.end(); ++it) {
        bool all = true;
        for (const std::string& t : texts)
            all = all && it->find(t) != std::string::npos;
        if (all) {
            g_violations.erase(it);
            return true;
        }
    }
    return false;
}

} // namespace verifier
} // namespace platform

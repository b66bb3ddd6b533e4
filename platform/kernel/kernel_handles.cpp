// The kernel handle table. Values are 0xFFFFFFFF80000000 plus four times a counter that only grows,
// so a closed handle never names a later object. Each entry counts its references: one for the handle
// while it is open, one per Reference; the type's close routine runs when the count reaches zero.
#include "platform/kernel/internal/kernel_handles.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace platform::khandle {
namespace {

// Maps handle values to heap-allocated entries that pair an object with its type. Lookups and
// removals happen under one mutex, but references are given up through Drop after that mutex is
// released, so a close routine may call back into the table. An entry can outlive its handle while
// a Ref still points to it. Shutdown empties the table and freezes its report, which the queries
// return until the next Boot.
constexpr std::uint64_t kKernelHandleBase = 0xFFFF'FFFF'8000'0000ull;

struct Entry {
    const ObjectType* type;
    void* object;
    std::atomic<long> references;
};

std::mutex g_mutex; // guards g_open, g_leftReport, g_leftCount, g_shutDown
std::unordered_map<std::uint64_t, Entry*> g_open;
std::atomic<std::uint64_t> g_counter{0};
std::string g_leftReport; // what the last machine left open
std::size_t g_leftCount = 0;
bool g_shutDown = false;

void Drop(Entry* e) {
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // The acquire-release order makes other holders' writes visible before the object is closed.
    if (e->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        if (e->type->close != nullptr)
            e->type->close(e->object);
        delete e;
    }
}

std::string Describe(const std::unordered_map<std::uint64_t, Entry*>& open) {
    if (open.empty())
        return {};
    // A sorted map keeps the report's type order stable, which the unordered table would not.
    std::map<std::string, std::vector<std::uint64_t>> byType;
    for (const auto& [value, e] : open)
        byType[e->type->name].push_back(value);
    char line[128];
    std::snprintf(line, sizeof line, "kernel handles: %zu open\n", open.size());
    std::string out = line;
    for (const auto& [name, values] : byType) {
        std::snprintf(line, sizeof line, "  %s: %zu\n", name.c_str(), values.size());
        out += line;
    }
    return out;
}

} // namespace

NTSTATUS Insert(const ObjectType* type, void* object, HANDLE* handle) {
    auto* e = new Entry{type, object, {1}};
    // The first handle is 0xFFFFFFFF80000004 and the next ends in 08; the base itself is not
    // handed out.
    const std::uint64_t value = kKernelHandleBase + 4 * g_counter.fetch_add(1, std::memory_order_relaxed) + 4;
    std::lock_guard lock(g_mutex);
    g_open.emplace(value, e);
    *handle = reinterpret_cast<HANDLE>(value);
    return STATUS_SUCCESS;
}

NTSTATUS Reference(HANDLE handle, const ObjectType* expected, Ref* ref) {
    std::lock_guard lock(g_mutex);
    auto it = g_open.find(reinterpret_cast<std::uint64_t>(handle));
    if (it == g_open.end())
        return STATUS_INVALID_HANDLE;
    Entry* e = it->second;
    if (expected != nullptr && e->type != expected)
        return STATUS_OBJECT_TYPE_MISMATCH;
    // Relaxed order is enough: under the mutex, the open handle's own reference keeps the count
    // above zero.
    e->references.fetch_add(1, std::memory_order_relaxed);
    ref->type = e->type;
    ref->object = e->object;
    ref->entry = e;
    return STATUS_SUCCESS;
}

void Release(Ref& ref) {
    if (ref.entry != nullptr)
        Drop(static_cast<Entry*>(ref.entry));
    // Clearing the Ref makes a second Release of it harmless.
    ref = Ref{};
}

NTSTATUS Close(HANDLE handle) {
    Entry* e = nullptr;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_open.find(reinterpret_cast<std::uint64_t>(handle));
        if (it == g_open.end())
            return STATUS_INVALID_HANDLE;
        e = it->second;
        // Of two racing closes, only the one that erases the entry drops the handle's reference;
        // the other gets STATUS_INVALID_HANDLE.
        g_open.erase(it);
    }
    Drop(e);
    return STATUS_SUCCESS;
}

// Tests the range only, so a closed handle still passes.
bool IsKernelHandle(HANDLE handle) {
    return reinterpret_cast<std::uint64_t>(handle) >= kKernelHandleBase;
}

std::size_t OpenCount() {
    std::lock_guard lock(g_mutex);
    return g_shutDown ? g_leftCount : g_open.size();
}

std::string Report() {
    std::lock_guard lock(g_mutex);
    return g_shutDown ? g_leftReport : Describe(g_open);
}

void CloseAllAtShutdown() {
    std::unordered_map<std::uint64_t, Entry*> left;
    {
        std::lock_guard lock(g_mutex);
        left.swap(g_open);
        // Must precede the drops below, which may delete the entries it reads.
        g_leftReport = Describe(left);
        g_leftCount = left.size();
        g_shutDown = true;
    }
    for (auto& [value, e] : left)
        Drop(e);
}

// g_counter is not reset, so handles from an earlier machine stay invalid.
void Boot() {
    std::lock_guard lock(g_mutex);
    g_leftReport.clear();
    g_leftCount = 0;
    g_shutDown = false;
}

} // namespace platform::khandle

// The Plug and Play thread: a system thread of the machine that runs the manager's work one item at a
// time, at PASSIVE_LEVEL. Other threads post work (IoInvalidateDeviceRelations, buses reporting devices,
// handles closing) or run it and wait (sim::pnp). Booted after the power manager's delivery thread and
// shut down before it, so that power requests still flow while the tree is torn down.
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/pnp_manager.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/system_thread.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace platform::pnp {
namespace {

// One per process, reused by each machine; its thread's handle is closed at once (the thread says when
// it has ended through `ended`).
struct PnpThread {
    std::mutex lock; // guards queue, busy, stopping, ended
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> queue;
    bool busy = false;
    bool stopping = false;
    bool ended = false;
    std::atomic<std::thread::id> id{};
};

PnpThread g_instance;
std::atomic<PnpThread*> g_thread{nullptr}; // &g_instance while a machine runs

void ThreadMain(PVOID context) {
    auto* t = static_cast<PnpThread*>(context);
    t->id.store(std::this_thread::get_id());
    std::unique_lock<std::mutex> guard(t->lock);
    for (;;) {
        t->wake.wait(guard, [t] { return t->stopping || !t->queue.empty(); });
        if (t->queue.empty())
            break;
        std::function<void()> work = std::move(t->queue.front());
        t->queue.pop_front();
        t->busy = true;
        guard.unlock();
        work();
        guard.lock();
        t->busy = false;
        if (t->queue.empty())
            t->idle.notify_all();
    }
    t->ended = true;
    t->idle.notify_all();
}

void Boot() {
    PnpThread* t = &g_instance;
    {
        std::lock_guard<std::mutex> guard(t->lock);
        t->queue.clear();
        t->busy = false;
        t->stopping = false;
        t->ended = false;
        t->id.store(std::thread::id());
    }
    HANDLE handle = nullptr;
    const NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadMain, t);
    if (!NT_SUCCESS(status)) {
        platform::VerifierFail("Plug and Play manager", "its thread could not be created (0x%08X)",
                               static_cast<unsigned>(status));
        return;
    }
    ZwClose(handle);
    g_thread.store(t);
}

void Shutdown() {
    PnpThread* t = g_thread.load();
    if (t == nullptr)
        return;
    RunOnPnpThread([] { TearDownTree(); });
    {
        std::lock_guard<std::mutex> guard(t->lock);
        t->stopping = true;
    }
    t->wake.notify_all();
    {
        std::unique_lock<std::mutex> guard(t->lock);
        t->idle.wait(guard, [t] { return t->ended; });
    }
    g_thread.store(nullptr);
}

const bool g_registered = [] {
    platform::RegisterMachineHook({"Plug and Play manager", 410, &Boot, &Shutdown});
    return true;
}();

} // namespace

bool OnPnpThread() {
    PnpThread* t = g_thread.load();
    return t != nullptr && t->id.load() == std::this_thread::get_id();
}

void PostToPnpThread(std::function<void()> work) {
    PnpThread* t = g_thread.load();
    if (t == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(t->lock);
        if (t->stopping)
            return;
        t->queue.push_back(std::move(work));
    }
    t->wake.notify_one();
}

bool RunOnPnpThread(const std::function<void()>& work) {
    PnpThread* t = g_thread.load();
    if (t == nullptr)
        return false;
    if (OnPnpThread()) {
        work();
        return true;
    }
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    {
        std::lock_guard<std::mutex> guard(t->lock);
        t->queue.push_back([&work, &done] {
            work();
            done.set_value();
        });
    }
    t->wake.notify_one();
    finished.wait();
    return true;
}

void WaitIdle() {
    PnpThread* t = g_thread.load();
    if (t == nullptr || OnPnpThread())
        return;
    std::unique_lock<std::mutex> guard(t->lock);
    t->idle.wait(guard, [t] { return t->queue.empty() && !t->busy; });
}

} // namespace platform::pnp

// The work thread of the Plug and Play and power managers (internal/pnp_work_thread.h).
#include "platform/kernel/internal/pnp_work_thread.h"

#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/system_thread.h"

#include <future>

namespace platform::pnp {

// Runs queued functions one at a time, in the order they were posted, on a single system thread.
// Post appends under lock_ and wakes the loop in Main, which drops lock_ while an item runs so
// that the item may itself post more. RunAndWait posts a wrapper and blocks on it. Stop closes the
// queue to Post, adds an optional last item and waits until Main has emptied the queue. Start has
// to come first: until running_ is set, the other calls refuse or return at once.
void WorkThread::Main(void* context) {
    auto* t = static_cast<WorkThread*>(context);
    t->id_.store(std::this_thread::get_id());
    std::unique_lock<std::mutex> guard(t->lock_);
    for (;;) {
        t->wake_.wait(guard, [t] { return t->stopping_ || !t->queue_.empty(); });
        // After the wait an empty queue can only mean stopping_, so three items queued at Stop all
        // run before the loop ends.
        if (t->queue_.empty())
            break;
        std::function<void()> work = std::move(t->queue_.front());
        t->queue_.pop_front();
        // Set before the lock is dropped; otherwise WaitIdle would take the empty queue for idle
        // while the last item still runs.
        t->busy_ = true;
        guard.unlock();
        work();
        guard.lock();
        t->busy_ = false;
        if (t->queue_.empty())
            t->idle_.notify_all();
    }
    t->ended_ = true;
    t->idle_.notify_all();
}

bool WorkThread::Start() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.clear();
        busy_ = false;
        stopping_ = false;
        ended_ = false;
        id_.store(std::thread::id());
    }
    HANDLE handle = nullptr;
    const NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, &WorkThread::Main, this);
    if (!NT_SUCCESS(status)) {
        platform::VerifierFail(name_, "its thread could not be created (0x%08X)",
                               static_cast<unsigned>(status));
        return false;
    }
    ZwClose(handle);
    running_.store(true);
    return true;
}

void WorkThread::Stop(std::function<void()> last) {
    if (!running_.load())
        return;
    {
        // Both changes are made under one hold of the lock, so nothing can be queued behind the
        // last item.
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        if (last)
            queue_.push_back(std::move(last));
    }
    wake_.notify_all();
    {
        std::unique_lock<std::mutex> guard(lock_);
        idle_.wait(guard, [this] { return ended_; });
    }
    running_.store(false);
}

bool WorkThread::Post(std::function<void()> work) {
    if (!running_.load())
        return false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_)
            return false;
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
    return true;
}

bool WorkThread::RunAndWait(const std::function<void()>& work) {
    if (!running_.load())
        return false;
    // Waiting here for an item that only this thread can run would never end, so the work runs in
    // place.
    if (OnThread()) {
        work();
        return true;
    }
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    if (!Post([&work, &done] {
            work();
            done.set_value();
        }))
        return false;
    finished.wait();
    return true;
}

void WorkThread::WaitIdle() {
    // On the thread itself busy_ is true, so the wait could not finish.
    if (!running_.load() || OnThread())
        return;
    std::unique_lock<std::mutex> guard(lock_);
    idle_.wait(guard, [this] { return ended_ || (queue_.empty() && !busy_); });
}

bool WorkThread::OnThread() const {
    return running_.load() && id_.load() == std::this_thread::get_id();
}

} // namespace platform::pnp

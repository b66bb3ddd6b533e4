// Platform-internal: a system thread of the machine that runs queued work one item at a time, at
// PASSIVE_LEVEL, in the order it was posted. The Plug and Play manager runs its operations on one, the
// power manager delivers deferred power requests from another. One object per process, started when a
// machine boots and stopped when it shuts down; the thread's handle is closed at once. Not for system
// code.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::pnp {

class WorkThread {
public:
    explicit WorkThread(const char* name) : name_(name) {}
    WorkThread(const WorkThread&) = delete;
    WorkThread& operator=(const WorkThread&) = delete;

    // PASSIVE_LEVEL, at boot. False (reported through the verifier) when the thread cannot be made.
    bool Start();
    // Takes no more work; runs what is queued, then last (when given), and returns once the thread has
    // ended.
    void Stop(std::function<void()> last = {});

    // False (work dropped) when the thread is not running or stopping.
    bool Post(std::function<void()> work);
    // Runs work on the thread and waits for it; runs it at once when called there. False (not run) when
    // the thread is not running or stopping.
    bool RunAndWait(const std::function<void()>& work);
    // Waits until nothing is queued or running (returns at once on the thread itself).
    void WaitIdle();
    bool OnThread() const;
    bool Running() const { return running_.load(); }

private:
    static void Main(void* context);

    const char* name_;
    std::mutex lock_; // guards queue_, busy_, stopping_, ended_
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    bool ended_ = false;
    std::atomic<bool> running_{false};
    std::atomic<std::thread::id> id_{};
};

} // namespace platform::pnp

// The played-audio recorder (see played_recorder.h).
#include "rig/played_recorder.h"

#include <chrono>

namespace rig {
namespace {

// The tap's room: about 1.4 s of 96000 Hz audio, 1 MiB.
constexpr std::size_t kTapFrames = std::size_t{1} << 17;
constexpr std::size_t kBatchFrames = 16384;
// How long the thread sleeps when the tap is empty (real time).
constexpr auto kIdlePoll = std::chrono::milliseconds(2);

} // namespace

PlayedRecorder::PlayedRecorder(vdev::VeskaDevice& device, const std::string& path, std::uint32_t bits)
    : device_(device), tap_(kTapFrames), batch_(kBatchFrames) {
    // The file and the tap are set up before the thread starts, so run() reads opened_ without the
    // lock. If opening failed, frames are still taken and observed.
    opened_ = file_.open(path, bits);
    device_.setPlayedTap(&tap_);
    thread_ = std::thread([this] { run(); });
}

PlayedRecorder::~PlayedRecorder() {
    finish();
}

void PlayedRecorder::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // busy_ is set under the lock before the take, so flush cannot mistake an emptied tap for
        // finished work while a batch is in hand.
        busy_ = true;
        lock.unlock();
        const std::size_t n = tap_.take(batch_.data(), batch_.size());
        if (n > 0 && opened_ && !file_.full())
            file_.append(batch_.data(), n);
        lock.lock();
        // The observer runs with the mutex held, so it must not call methods that lock it, such as
        // observe or flush.
        if (n > 0 && observer_)
            observer_(batch_.data(), n);
        busy_ = false;
        changed_.notify_all();
        // Stopping waits for an empty take, so frames still queued are written first.
        if (n == 0 && stop_)
            break;
        if (n == 0)
            changed_.wait_for(lock, kIdlePoll);
    }
}

void PlayedRecorder::observe(Observer observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void PlayedRecorder::whileObserving(const std::function<void()>& fn) {
    std::lock_guard lock(mutex_);
    fn();
}

void PlayedRecorder::flush() {
    std::unique_lock lock(mutex_);
    changed_.notify_all();
    // finished_ ends the wait once the thread is gone and nobody would drain the tap.
    changed_.wait(lock, [this] { return finished_ || (!busy_ && tap_.queued() == 0); });
}

void PlayedRecorder::keepUp() {
    if (tap_.queued() <= tap_.room() / 2)
        return;
    std::unique_lock lock(mutex_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return finished_ || tap_.queued() <= tap_.room() / 2; });
}

PlayedRecorder::Outcome PlayedRecorder::finish() {
    {
        std::lock_guard lock(mutex_);
        if (finished_)
            return outcome_;
    }
    // Detaching before stop_ is set keeps new frames from arriving behind the thread's last empty
    // take.
    device_.setPlayedTap(nullptr);
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }
    // The join happens without the mutex, which run() needs to end.
    thread_.join();
    std::lock_guard lock(mutex_);
    outcome_.frames = file_.frames();
    outcome_.dropped = tap_.dropped();
    outcome_.full = file_.full();
    outcome_.rate = tap_.rate() != 0 ? tap_.rate() : device_.rate(vdev::kPlaybackEndpoint);
    outcome_.failed = !opened_ || !file_.close(outcome_.rate);
    finished_ = true;
    changed_.notify_all();
    return outcome_;
}

} // namespace rig

// Machine time for the rig (see machine_time.h).
#include "rig/machine_time.h"

#include "platform/sim/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace rig {

std::uint64_t MachineTime::now() const {
    return sim::clock::nowMs();
}

void MachineTime::advanceOne() {
    if (pacer_)
        pacer_();
    sim::clock::advance(1);
}

void MachineTime::stepTo(std::uint64_t ms) {
    if (!realtime_) {
        const std::uint64_t current = sim::clock::nowMs();
        for (std::uint64_t n = ms > current ? ms - current : 1; n > 0; --n)
            advanceOne();
        return;
    }
    while (sim::clock::nowMs() < ms)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void MachineTime::whileRunning(const std::function<void()>& fn, const std::function<void()>& eachMs) {
    if (realtime_) {
        // The machine's clock moves by itself; the helper only keeps eachMs going once a millisecond.
        std::atomic<bool> done{false};
        std::thread each;
        if (eachMs)
            each = std::thread([this, &done, &eachMs] {
                while (!done.load(std::memory_order_acquire)) {
                    stepTo(now() + 1);
                    eachMs();
                }
            });
        fn();
        done.store(true, std::memory_order_release);
        if (each.joinable())
            each.join();
        return;
    }
    // A short real pause per simulated millisecond lets the waiting call's threads run between steps.
    std::atomic<bool> done{false};
    std::thread pump([this, &done, &eachMs] {
        while (!done.load(std::memory_order_acquire)) {
            advanceOne();
            if (eachMs)
                eachMs();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    fn();
    done.store(true, std::memory_order_release);
    pump.join();
}

} // namespace rig

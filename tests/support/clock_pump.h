// Moves the test clock on a thread of its own, one millisecond per step with a short real pause
// between steps, while the test's own thread runs code that blocks on machine time (a timed wait, a
// delay, a stream that waits for frames). Stops when destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace veska::test {

class ClockPump {
public:
    explicit ClockPump(std::chrono::microseconds pause = std::chrono::microseconds(100));
    ~ClockPump();
    ClockPump(const ClockPump&) = delete;
    ClockPump& operator=(const ClockPump&) = delete;

    void stop();
    // Milliseconds the pump has moved the clock so far.
    std::uint64_t advancedMs() const { return advanced_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> advanced_{0};
    std::thread thread_;
};

} // namespace veska::test

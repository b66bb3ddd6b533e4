// How the rig moves machine time. On the simulated clock the rig advances the clock itself, one
// millisecond per streaming step, and keeps it moving on a helper thread while it waits in a call that
// needs machine time to pass (a stream stop waits for its transfers, a removal for its threads). On the
// real-time clock the machine's own clock thread ticks and the rig only waits.
#pragma once

#include <cstdint>
#include <functional>

namespace rig {

class MachineTime {
public:
    explicit MachineTime(bool realtime) : realtime_(realtime) {}

    bool realtime() const { return realtime_; }
    // Milliseconds since boot.
    std::uint64_t now() const;
    // Moves on to machine time `ms` (no earlier than now + 1): advances the simulated clock, or
    // waits for the real one.
    void stepTo(std::uint64_t ms);
    // Runs fn (a call that may wait for machine time) while the clock keeps moving; eachMs (when
    // given) runs on a helper thread after every millisecond (on the simulated clock, the helper that
    // moves it).
    void whileRunning(const std::function<void()>& fn, const std::function<void()>& eachMs = {});
    // Simulated clock: runs before every millisecond the rig advances (the played-audio recorder
    // keeping up), so that the clock never outruns what takes the machine's output.
    void setPacer(std::function<void()> pacer) { pacer_ = std::move(pacer); }

private:
    void advanceOne();

    const bool realtime_;
    std::function<void()> pacer_;
};

} // namespace rig

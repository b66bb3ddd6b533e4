/*
 * Advances the simulated clock from a background thread until a flag, read before each step, ends
 * the loop.
 */
#include "tests/support/clock_pump.h"

#include "platform/sim/clock.h"

namespace veska::test {

// thread_ is declared last, so both atomics are initialised before the loop uses them.
ClockPump::ClockPump(std::chrono::microseconds pause)
    : thread_([this, pause] {
          while (!stop_.load()) {
              sim::clock::advance(1);
              advanced_.fetch_add(1);
              std::this_thread::sleep_for(pause);
          }
      }) {}

ClockPump::~ClockPump() {
    stop();
}

void ClockPump::stop() {
    stop_.store(true);
    if (thread_.joinable())
        thread_.join();
}

} // namespace veska::test

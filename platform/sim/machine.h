// Control API of the simulation, for the rig and tests only (system code never includes platform/sim).
// One simulated machine at a time per OS process: constructing a Machine boots its kernel core (clock,
// DPC processors, pool accounting, kernel log); destroying it stops them. Later areas (I/O manager,
// USB bus, processes, Plug and Play) hang their state off the same machine.
#pragma once

#include <cstdint>

namespace sim {

enum class ClockMode {
    Test,     // time moves only when the test calls sim::clock::advance
    Realtime, // a clock thread ticks every millisecond of wall-clock time
};

struct MachineConfig {
    ClockMode clock = ClockMode::Test;
    unsigned processors = 2; // DPC threads; a DPC runs on the processor it targets (0 by default)
};

class Machine {
public:
    explicit Machine(const MachineConfig& config = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const MachineConfig& config() const { return config_; }

    // The machine now running, or null.
    static Machine* current();

private:
    MachineConfig config_;
};

} // namespace sim

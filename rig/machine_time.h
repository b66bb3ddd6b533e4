// How the rig moves machine time. On the simulated clock the rig advances the clock itself: one
// millisecond per streaming step, and, while it waits in a call that may need machine time to pass (a
// device's start, a removal, a sleep), one millisecond at a time only while that call waits for it: the
// call runs on a thread of the rig's session process, and the clock moves only while every thread of
// that process is blocked in a platform wait that nothing but machine time can end
// (sim::process::idle). A client in a process of its own (the ASIO host) is waited for the same way:
// before every millisecond the clock moves, every thread of each client process waits for machine
// time. So the same steps happen at the same machine times on every run. On the real-time clock the
// machine's own clock thread ticks and the rig only waits.
#pragma once

#include "platform/kernel/io_types.h"

#include <cstdint>
#include <functional>
#include <vector>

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
    // Runs fn (a call that may wait for machine time) while the clock keeps moving as fn needs; eachMs
    // (when given) runs after every millisecond that passes meanwhile (on the real-time clock on a
    // helper thread, on the simulated clock on the calling thread, which moves the clock while fn runs
    // on a thread of the session process).
    void whileRunning(const std::function<void()>& fn, const std::function<void()>& eachMs = {});
    // Simulated clock: the process whose thread runs whileRunning's calls (the rig's session).
    void setSession(PEPROCESS session) { session_ = session; }
    // Simulated clock: a client process the clock waits for before every millisecond it moves (until
    // removed; an exited one counts as waiting), and the wait itself: until every thread of every
    // client is blocked in a platform wait that only machine time can end, the DPCs their requests
    // queued run first. A client that stays busy longer than the rig waits to see it wait is let go,
    // and the clock moves at a real-time pace until it waits again (those milliseconds count as
    // unpaced).
    void addClient(PEPROCESS client);
    void removeClient(PEPROCESS client);
    void settleClients();
    // Simulated clock: milliseconds the clock moved while a call or a client was busy without waiting
    // in a platform wait for longer than the rig waits to see one (then it moves the clock at a
    // real-time pace, as it cannot tell what they wait for, and the run may differ from the next); 0
    // when the run is reproducible.
    std::uint64_t unpacedMs() const { return unpacedMs_; }
    // Simulated clock: runs before every millisecond the rig advances (the played-audio recorder
    // keeping up), so that the clock never outruns what takes the machine's output.
    void setPacer(std::function<void()> pacer) { pacer_ = std::move(pacer); }

private:
    void advanceOne();

    const bool realtime_;
    std::function<void()> pacer_;
    PEPROCESS session_ = nullptr;
    struct Client {
        PEPROCESS process;
        bool unpaced; // it was busy for longer than the rig waits: the clock moves at a real-time pace
    };
    std::vector<Client> clients_;
    std::uint64_t unpacedMs_ = 0;
};

} // namespace rig

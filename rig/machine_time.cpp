// Machine time for the rig (see machine_time.h).
#include "rig/machine_time.h"

#include "platform/sim/clock.h"
#include "platform/sim/process.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace rig {
namespace {

// How long a waiting call may be busy before the rig takes it that it waits in a way the idle check
// does not see, and how often it looks (real time).
constexpr std::uint32_t kUnseenWaitMs = 5000;
constexpr std::uint32_t kPacedWaitMs = 1; // a millisecond at a real-time pace
constexpr auto kUnseenWaitLimit = std::chrono::milliseconds(kUnseenWaitMs);
constexpr auto kBusyPoll = std::chrono::microseconds(20);

} // namespace

std::uint64_t MachineTime::now() const {
    return sim::clock::nowMs();
}

void MachineTime::addClient(PEPROCESS client) {
    if (!realtime_ && client != nullptr)
        clients_.push_back({client, false});
}

void MachineTime::removeClient(PEPROCESS client) {
    std::erase_if(clients_, [client](const Client& c) { return c.process == client; });
}

void MachineTime::settleClients() {
    for (Client& c : clients_) {
        // A thread that waits for requests it cancelled waits for completion DPCs that the machine
        // runs on its own threads without the clock: those run (the DPCs queued so far), and the
        // client is looked at again.
        for (;;) {
            if (!sim::process::waitUntilIdle(c.process, c.unpaced ? kPacedWaitMs : kUnseenWaitMs)) {
                c.unpaced = true;
                ++unpacedMs_;
                break;
            }
            c.unpaced = false;
            sim::clock::drainDpcs();
            if (sim::process::idle(c.process))
                break;
        }
    }
}

void MachineTime::advanceOne() {
    if (pacer_)
        pacer_();
    settleClients();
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
    std::atomic<bool> done{false};
    std::thread call = sim::process::startThread(session_, [&fn, &done] {
        fn();
        done.store(true, std::memory_order_release);
    });
    auto busySince = std::chrono::steady_clock::now();
    bool unpaced = false;
    while (!done.load(std::memory_order_acquire)) {
        // fn's thread counts as idle once it has ended too: done, set before that, is read again.
        const bool waiting = sim::process::idle(session_) && !done.load(std::memory_order_acquire);
        if (waiting || unpaced) {
            advanceOne();
            unpacedMs_ += waiting ? 0 : 1;
            if (eachMs)
                eachMs();
            busySince = std::chrono::steady_clock::now();
        }
        if (!waiting) {
            // Busy, or in a wait the idle check does not see (a kernel thread's): the clock moves at a
            // real-time pace from here on once that has lasted long.
            unpaced = unpaced || std::chrono::steady_clock::now() - busySince > kUnseenWaitLimit;
            std::this_thread::sleep_for(kBusyPoll);
        }
    }
    call.join();
}

} // namespace rig

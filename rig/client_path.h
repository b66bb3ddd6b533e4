// A client path: one way a client streams through the suite (the kernel link as the audio adapter
// drives it; the ASIO road of a user-mode host). The rig makes each path before the device arrives,
// sets it up on the running device, calls it once per millisecond of machine time while the streams run,
// tells it about the power and removal events it causes, and reports what its signal check found. One file
// per path.
#pragma once

#include "platform/kernel/nt_types.h"
#include "rig/round_trip.h"
#include "rig/run_report.h"
#include "rig/signal_stream.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rig {

class MachineTime;
class SimulatedPc;

class ClientPath {
public:
    virtual ~ClientPath() = default;

    virtual std::string name() const = 0;
    // The device has started: a client that opens it ahead of its streams (an ASIO host that loaded
    // and initialised its driver) opens it now and holds it until it closes.
    virtual void deviceReady() = 0;
    // Asks the driver for this sample rate the way this client does.
    virtual NTSTATUS setRate(std::uint32_t rate) = 0;
    // Sets the client up and starts its streams with `signal` (the rig's, which outlives the path's
    // use of it); false with *error when it cannot.
    virtual bool start(SignalStream* signal, std::string* error) = 0;
    // One millisecond: top up the render side, take what came back, and measure the latency when
    // steady (the streams have settled and no break is near). Also runs on the clock's helper thread
    // while the rig waits for Plug and Play to start another device, so it must not wait for anything
    // that start holds.
    virtual void pump(bool steady) = 0;
    // The system is about to sleep, and has resumed.
    virtual void beforeSleep() = 0;
    virtual void afterResume() = 0;
    // The device is gone while the client still holds what it opened: the path makes the request it
    // would make next, sees it fail, and closes what it holds, as a program does. What it saw, for the
    // report ("" for a path that holds no handle of its own); *stillAnswered is set when the request
    // did not fail.
    virtual std::string deviceGone(bool* stillAnswered) = 0;
    // Stops the streams (while the device is still there).
    virtual void stop() = 0;
    // The stream's time is over (after stop, or after the device went): a client in a process of its
    // own is waited for until it has ended.
    virtual void ended() {}

    // Whether the path streams on the device plugged last (the ASIO driver serves that one) rather
    // than on the first.
    virtual bool onLastPluggedDevice() const { return false; }

    // Which round trip this path measures (round_trip.h predicts each).
    virtual RoundTripRoad road() const = 0;

    // The bits of each sample the path brings through a road of wireBits (the device's wire format).
    virtual std::uint32_t bitsKept(std::uint32_t wireBits) const { return wireBits; }
    // What the path measured itself, beside the rig's checks (a client in a process of its own checks
    // what comes back there): it fills or overrides those parts of the summary.
    virtual void summarize(PathSummary*) const {}
};

// The paths the rig knows, by the name --clients uses; null for an unknown name.
std::unique_ptr<ClientPath> makeKernelLinkPath(SimulatedPc& pc, unsigned port);
// The ASIO host program (asio-host) in a process of its own, through the ASIO driver, streaming runMs;
// its report goes to reportFile.
std::unique_ptr<ClientPath> makeAsioHostPath(MachineTime& time, std::uint64_t runMs, std::string reportFile);
// A client of the driver's ASIO requests without the driver (CDriverLink in the rig's own host process);
// realtime: the machine runs on the real-time clock (it then answers from a thread of its own).
std::unique_ptr<ClientPath> makeAsioRequestPath(bool realtime);
// bits: the container the player and recorder programs stream in (16, 24 or 32).
std::unique_ptr<ClientPath> makeWindowsPath(unsigned bits);

} // namespace rig

// The ASIO test host's streaming run, as a library: it loads a driver by class id, initialises it,
// creates buffers for the channels asked for at the driver's buffer size (or the one asked for), starts,
// streams for a machine time or a number of switches, and stops, disposes and releases. In every switch
// it takes the input halves, checks what came back on input channels 0 and 1 against the test signal
// (rig/test_signal.h) it plays on output channels 0 and 1, optionally spends a given time inside the
// switch, and reports its output ready. The run's last switch is the one that comes once its time is
// up (or the last of the number asked for); a run whose periods have stopped ends a quarter second
// (the driver's device check) after its time.
//
// The host answers asioMessage as hosts do: it serves kAsioResetRequest, kAsioResyncRequest,
// kAsioLatenciesChanged and kAsioBufferSizeChange (counted); a reset request makes its main thread stop,
// dispose and initialise the driver again and start anew (a device that stays away ends the run), and
// the break in what comes back is then expected. A pause of the periods longer than the driver's device
// check (the device slept) is a break as well, counted apart.
//
// Measured: switches per second of machine time, periods lost (the sample position moving by more
// than one buffer between two switches), the sample position against the switches' time stamps (its
// slope in samples per second), and the round trip in frames (played frames not yet back, once per
// switch after the settling time) beside the latencies the driver reports.
//
// The calling thread must be initialised for the component object model and runs in the host's process.
#pragma once

#include "platform/asio/asio.h"
#include "rig/asio_host/host_walk.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace asiohost {

struct StreamOptions {
    std::vector<LONG> inputs{0, 1};
    std::vector<LONG> outputs{0, 1};
    LONG bufferSize = 0;           // 0: the driver's preferred size
    ASIOSampleRate rate = 0;       // 0: as the driver has it
    std::uint64_t runMs = 1000;    // machine time to stream, from the start
    std::uint64_t switches = 0;    // when not 0: stop after this many switches instead
    DWORD workMs = 0;              // machine time spent inside each switch
    std::uint64_t signalBase = 0;  // index of the first frame of the test signal played
    std::uint64_t settleMs = 1000; // the round trip is measured from this time of the stream on
};

struct StreamReport {
    bool initialised = false;
    bool streamed = false;                    // buffers were created and the driver started
    std::string error;                        // why not, with the driver's error message
    LONG bufferSize = 0;                      // in use
    ASIOSampleRate rate = 0;                  // in use
    LONG inputLatency = 0, outputLatency = 0; // as the driver reports them (samples)
    std::uint64_t switches = 0;
    std::uint64_t lostPeriods = 0;
    std::uint64_t resets = 0, resyncs = 0, latencyChanges = 0, bufferSizeChanges = 0;
    std::uint64_t restarts = 0; // reset requests served by initialising again
    std::uint64_t pauses = 0;   // periods stopped for longer than the driver's device check
    double streamedMs = 0;      // machine time from the first switch to the last
    double switchesPerSecond = 0;
    double positionPerSecond = 0; // slope of the sample position against the time stamps
    std::uint64_t rendered = 0;   // frames of the signal played
    // What came back (rig::LoopbackCheck's figures).
    std::uint64_t capturedSignalFrames = 0, leadingSilence = 0, silentInside = 0, skipped = 0, corrupt = 0;
    std::uint64_t expectedBreaks = 0;
    bool bitExact = false;
    std::string firstFault;
    std::optional<std::uint64_t> roundTripMin, roundTripMax; // frames
};

// Streams through the driver; the report says what happened.
StreamReport Stream(const InstalledDriver& driver, const StreamOptions& options);

// The report as "key: value" lines, and read back from a text that holds them (other lines and
// unknown keys are skipped; false when the text holds no report).
std::string FormatStreamReport(const StreamReport& report);
bool ParseStreamReport(const std::string& text, StreamReport* report);

} // namespace asiohost

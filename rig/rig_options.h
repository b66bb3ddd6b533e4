// The rig's command line: what to stream, for how long, on which clock, what to do to the device
// while it streams, and where the output goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rig {

struct RigOptions {
    // Unset: the device's configuration in force (what its driver loads from the registry).
    std::optional<std::uint32_t> rate;        // Hz: 44100, 48000 or 96000
    std::optional<std::uint32_t> bufferSize;  // frames per period, 32..1024
    std::optional<std::uint32_t> bufferCount; // playback transfers in flight, 2..10
    double seconds = 10.0;                    // streaming time, s (simulated unless realtime)
    bool realtime = false;                    // the machine clock follows the wall clock
    std::string outputDir = "rig-out";        // WAV, registry file, pcap
    // kernel-link loads the bare link client on the child in wdmdriver's place (windows then has no
    // wave filter to stream through).
    std::vector<std::string> clients = {"asio", "windows"};
    std::uint32_t waveBits = 24;          // the windows path's sample container: 16, 24 or 32
    std::optional<double> unplugAt;       // s into the stream: surprise removal of the device
    std::optional<double> sleepAt;        // s into the stream: system sleep (S3) ...
    double sleepSeconds = 0.5;            // ... for this long, then resume
    std::optional<double> secondDeviceAt; // s into the stream: plug a second device into port 2
    bool pcap = false;                    // write the bus traffic to <outputDir>/bus.pcap
    bool verbose = false;                 // echo the kernel log
    bool memory = false;                  // report the rig's resident memory (differs from run to run)
};

enum class ParseResult { Run, Help, Error };

// Fills options from argv; on Error, *error says why.
ParseResult parseOptions(int argc, char** argv, RigOptions* options, std::string* error);
std::string usage(const char* program);

} // namespace rig

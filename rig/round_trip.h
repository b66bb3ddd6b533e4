// The round trip each client path should measure, predicted from the structure of the stream: the
// transfer geometry of the rate, buffer size and count, and what the device does with the frames.
// Nothing here reads the measurement or the driver: the geometry is stated once more, as the suite
// documents it, so that a driver that streams otherwise shows as a mismatch in the rig's report.
//
// Model, in stream milliseconds k = 1, 2, ... (the bus frames from the start of the streams on; the
// channels are opened, and the streams start, between frame 0 and frame 1):
//   - OUT: bufferCount transfers of P packets (P = 3 at bufferCount 2, else 2), f = rate / 1000 frames a
//     packet, are queued at the start; transfer j occupies frames jP + 1 .. (j + 1)P. Each completion
//     (end of frame nP, n = 1, 2, ...) mixes the transfer bufferCount + n - 1; at 44100 Hz it carries one
//     frame more whenever the packets counted so far pass a multiple of ten. The queued transfers and
//     the first completion's carry silence.
//   - Device: its converter plays rate/1000 frames a millisecond of its own frame count (44 or 45 at
//     44.1 kHz, in the phase of the device's frames since it was plugged), once startMs of audio is
//     queued; the loop-back hands the played frames to the converter that samples them in the same
//     millisecond; the IN transfer of the next frame carries them (IN completions at the end of the
//     frame); the capture path delivers whole periods of bufferSize frames.
//   - The kernel-link client takes nothing from the measurement but the frames its render ring gave up
//     (from the second completion on) against the signal frames its capture ring got back.
//   - The ASIO host answers each period, in the millisecond it arrives (after that frame's completions),
//     with its output half; the ASIO source is heard from the first completion after the pre-roll's
//     requests (1 at 44100 and 48000 Hz, 2 at 96000 Hz, one more at buffer size 32) once the ring holds
//     the transfer. Host and device keep step a period at a time, so its round trip is a constant: the
//     frames the device played and captured before the first frame of the host.
#pragma once

#include <cstdint>

namespace rig {

enum class RoundTripRoad {
    KernelLink, // from the frames the driver takes out of the render ring to those in the capture ring
    Asio,       // from the host's output-ready request to the period its input half brings back
};

struct StreamSetup {
    std::uint32_t rate = 44100;           // Hz
    std::uint32_t bufferSize = 256;       // frames per period
    std::uint32_t bufferCount = 4;        // OUT transfers in flight
    std::uint32_t startMs = 2;            // audio the device queues before its converter starts
    std::uint64_t deviceFrameAtStart = 0; // the device's own number of stream frame 0
};

struct FrameRange {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
};

// The range the path measures once per stream millisecond k in firstMs..lastMs (k counted as above),
// each measurement taken after the completions of frame k.
FrameRange predictRoundTrip(RoundTripRoad road, const StreamSetup& setup, std::uint64_t firstMs,
                            std::uint64_t lastMs);

} // namespace rig

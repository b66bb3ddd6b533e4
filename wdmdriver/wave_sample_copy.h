// The wave stream's sample conversions between the client's samples and the 32-bit ring slots, and the
// copies in and out of a stream's ring built on them. A slot is a signed 32-bit little-endian sample
// with the client's sample in its most significant bytes:
//
//   bytes per sample | render: client sample to slot (pack)   | capture: slot to client sample (unpack)
//   2                | slot = sample x 65536 (bytes 0, 1 zero) | bytes 2 and 3 of the slot
//   3                | bytes 1 to 3 the sample, byte 0 zero    | bytes 1 to 3 of the slot (byte 0 dropped)
//   4                | the sample as it is                     | the slot as it is
//
// Any IRQL <= DISPATCH_LEVEL; nothing allocates or locks. Counts are in samples unless named bytes.
#pragma once

#include "common/wdm_ring_buffer.h"
#include "platform/kernel/nt_types.h"

inline constexpr ULONG WAVE_SLOT_BYTES = 4;
inline constexpr ULONG WAVE_MAX_FRAME_BYTES = 8; // two channels of 4-byte samples

// samples client samples of bytesPerSample (2, 3, 4) from source into slots.
void PackSamples(PUCHAR slots, const UCHAR* source, ULONG samples, ULONG bytesPerSample);
// samples slots into client samples of bytesPerSample at destination.
void UnpackSamples(PUCHAR destination, const UCHAR* slots, ULONG samples, ULONG bytesPerSample);

// The render stream's writer side: packs up to samples client samples from source into the ring and
// publishes them; returns the samples taken (bounded by the ring's room).
ULONG CopyToRenderRing(WdmAudioRingBuffer* ring, const UCHAR* source, ULONG samples, ULONG bytesPerSample);
// The capture stream's reader side: unpacks up to frames whole frames (ring->channels samples each)
// from the ring into destination and gives their slots back; returns the frames taken (bounded by what
// the ring holds).
ULONG CopyFromCaptureRing(WdmAudioRingBuffer* ring, PUCHAR destination, ULONG frames, ULONG bytesPerSample);

// One sample (render) or frame (capture) that a mapping boundary splits, carried to the next mapping.
// Render: `have` leading bytes of a sample collected so far. Capture: a frame of `have` bytes unpacked
// from the ring, of which `used` are written into mappings already.
struct WaveUnitCarry {
    UCHAR bytes[WAVE_MAX_FRAME_BYTES];
    ULONG have;
    ULONG used;
};

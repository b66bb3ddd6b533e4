// The playback path: each OUT completion mixes one transfer's frames from every active source (the
// MME and MMEDOLBY render rings of wdmdriver, the engine's ASIO output ring) into the playback mix
// buffer, lays routed channels into the loop-back rings, measures the playback peaks, packs the mix
// into the transfer in the wire format and clears the mix; the ASIO output write fills the ASIO ring
// from the host's buffers. All of it runs with the engine's outputLock held, except the render
// notifications, which run after the lock is released.
#pragma once

#include "platform/kernel/nt_types.h"
#include "usbdriver/iso_transfer.h"
#include "usbdriver/stream_engine_record.h"

// Frames one mix can hold (the 8 KB interleaved stereo mix buffer).
inline constexpr ULONG MAX_MIX_FRAMES = 1024;

// Runs MixOutput when a mix is due (not on the first OUT completion after a start, which sends the
// silent mix buffer); afterwards a mix is always due. DISPATCH_LEVEL, outputLock held.
void MixStep(StreamEngine* engine, ULONG frames);

// Mixes `frames` frames from every active playback source into mix half `half`, feeds the loop-back
// rings and consumes what it took from the source rings. DISPATCH_LEVEL, outputLock held.
void MixOutput(StreamEngine* engine, ULONG half, ULONG frames);

// The source regions of one kind and channel for `frames` frames, read nothing out of the ring: a ring
// holding less than a transfer, or a kind without a source, gives silence ({silence, stride 1}); kinds
// other than MME, MMEDOLBY and ASIO give no frames. Returns the frames described.
// DISPATCH_LEVEL, outputLock held.
ULONG FetchPlaybackSource(StreamEngine* engine, ULONG channel, SampleBuffer* region1, ULONG* count1,
                          SampleBuffer* region2, ULONG* count2, ULONG kind, ULONG frames);

// Writes the peak byte of [direction][channel] into the status block: the largest magnitude of
// `samples` samples of the buffer >> 24, or 0 for a buffer without an address. Any IRQL.
void PeakOfBuffer(StreamEngine* engine, const SampleBuffer& buffer, ULONG samples, ULONG direction,
                  ULONG channel);

// Packs `frames` frames of the playback mix into the transfer's buffer: interleaved stereo, the
// playbackBytesPerSample most significant bytes of each sample, little-endian. DISPATCH_LEVEL,
// outputLock held.
void PackOutputPackets(StreamEngine* engine, IsoTransfer* transfer, ULONG frames);

// Zeroes the `frames` frames of the playback mix buffer of mixHalf that a mix wrote, for the next
// transfer (the rest of the buffer stays zero: a mix writes no further). DISPATCH_LEVEL, outputLock held.
void ClearPlaybackMix(StreamEngine* engine, ULONG frames);

// One OUT transfer's audio: MixStep, PackOutputPackets and ClearPlaybackMix, in this order, so that the
// mix buffer is cleared before another completion can mix into it. DISPATCH_LEVEL, outputLock held.
void RenderOutputTransfer(StreamEngine* engine, IsoTransfer* transfer, ULONG frames);

// The render notifications of the kernel link after an OUT transfer. DISPATCH_LEVEL, after outputLock
// has been released.
void NotifyRenderDone(StreamEngine* engine);

// The body of the output-ready request: copies half `half` of the active ASIO output channels into the
// ASIO output ring (a period's room is tested once; a ring without it is flushed first), counting the
// pre-roll. STATUS_INVALID_PARAMETER for a half other than 0 and 1, else success. Takes outputLock;
// <= DISPATCH_LEVEL.
NTSTATUS AsioWriteOutput(StreamEngine* engine, ULONG half, ULONG enable);

// Channel activation and the engine's settings. Clients never start or stop the isochronous streams
// directly: they open and close channels (one of the two channels of a StreamKind in one direction).
// The first channel opened while the streams are idle starts both streams at the current rate; closing
// channels leaves the streams running with silence until a client stops them. Beside that: the client
// buffers and rings that the ASIO driver and wdmdriver register, the sample rate, buffer count and
// buffer size setters with their restarts, and the small queries of the request handlers and the link.
//
// Serialisation: every operation that starts, stops or reconfigures the streams runs under the engine's
// control lock (a passive-level mutex, StreamEngine::controlLock). The plain names take it themselves;
// the ...Locked names are for callers that already hold it (a request that opens several channels and
// starts the streams as one step). The lock is not recursive. Table entries that the completions read
// are changed under the side's spin lock (capture entries under inputLock, playback ones under
// outputLock), so that a withdrawn buffer is no longer in use once the call returns.
//
// IRQL: PASSIVE_LEVEL for everything here unless stated.
#pragma once

#include "common/stream_engine.h"
#include "common/wdm_ring_buffer.h"
#include "platform/kernel/nt_types.h"

// ---- the engine's control lock -------------------------------------------------------------------
// The lock is a synchronization event that is signalled while the lock is free (InitStreamEngine
// sets it up).
void AcquireEngineControl(StreamEngine* engine);
void ReleaseEngineControl(StreamEngine* engine);

class EngineControlGuard {
public:
    explicit EngineControlGuard(StreamEngine* engine) : engine_(engine) { AcquireEngineControl(engine_); }
    ~EngineControlGuard() { ReleaseEngineControl(engine_); }
    EngineControlGuard(const EngineControlGuard&) = delete;
    EngineControlGuard& operator=(const EngineControlGuard&) = delete;

private:
    StreamEngine* engine_;
};

// ---- channels ------------------------------------------------------------------------------------
// Opens (open 1) or closes (0) channel `channel` of kind and direction. An open on idle streams starts
// them; a failed start leaves the channel closed. Always answers 0; does nothing without a status block
// or with an index outside the tables.
ULONG SetChannelActive(StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel, ULONG open);
ULONG SetChannelActiveLocked(StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel, ULONG open);

// Registers the client buffer [kind][direction][channel][half]: sample i (i < capacity) at
// address[i * stride]. A null address withdraws it. Takes the side's spin lock; <= DISPATCH_LEVEL.
void SetClientBuffer(StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel, ULONG half,
                     LONG* address, ULONG stride, ULONG capacity);

// Withdraws every client buffer whose address lies in [start, start + bytes). <= DISPATCH_LEVEL.
void WithdrawClientBuffersIn(StreamEngine* engine, const void* start, SIZE_T bytes);

// Registers (null: withdraws) the client ring [kind][direction][channel]. Takes the side's spin lock;
// <= DISPATCH_LEVEL.
void SetClientRing(StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel,
                   WdmAudioRingBuffer* ring);

// Zeroes both halves of the channel's client buffers (one period, at most their capacity), asks the
// reader of wdmdriver's capture ring to flush it, then empties the ASIO output ring. <= DISPATCH_LEVEL.
void ClearClientBuffers(StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel);

// ---- settings ------------------------------------------------------------------------------------
// STATUS_INVALID_PARAMETER for a rate outside the table (44100, 48000, 96000). The format word is
// stored. The current rate changes nothing more. Another rate stops the streams, sends the rate to the
// device and starts the streams (also when none ran). A rate the device refuses is not taken: the old
// rate stays in the engine, the status block and the configuration, the streams restart at it and the
// answer is STATUS_DEVICE_DATA_ERROR.
NTSTATUS SetEngineSampleRate(StreamEngine* engine, ULONG rate, ULONG format);
NTSTATUS SetEngineSampleRateLocked(StreamEngine* engine, ULONG rate, ULONG format);

// STATUS_UNSUCCESSFUL without a status block, STATUS_INVALID_PARAMETER outside 2..10. With no channel
// active and the streams idle the count is only stored; otherwise the streams restart with it. The count
// is not saved here (the configuration's apply saves).
NTSTATUS SetEngineBufferCount(StreamEngine* engine, ULONG count);
NTSTATUS SetEngineBufferCountLocked(StreamEngine* engine, ULONG count);

// STATUS_INVALID_PARAMETER outside 32..1024 (nothing changes). Stops the streams if they run, stores the
// size, computes the geometry, starts the streams (always) and saves the configuration. Success.
NTSTATUS SetEngineBufferSize(StreamEngine* engine, ULONG size);
NTSTATUS SetEngineBufferSizeLocked(StreamEngine* engine, ULONG size);

// start 1: unless streaming runs (streaming 1), stops what is left of the streams, computes the
// geometry and starts them (the start's status). start 0: stops the streams and puts the streaming
// interfaces idle; success.
NTSTATUS RestartStreaming(StreamEngine* engine, ULONG start);
NTSTATUS RestartStreamingLocked(StreamEngine* engine, ULONG start);

// Stops the streams when anything runs or is open, asks the device for its rate (the engine's rate when
// it does not answer), sends it back, computes the geometry and starts the streams (their status).
NTSTATUS RereadSampleRate(StreamEngine* engine);

// Stops the streams; when no stream record remains, interfaces 3 and 2 go idle and streaming := 0.
NTSTATUS StopStreamingAndIdle(StreamEngine* engine);
NTSTATUS StopStreamingAndIdleLocked(StreamEngine* engine);

// The kernel link's format road (also request 2/2): SetLinkFormat, SetBitDepthsForRate, ReapplyLinkRate.
void SetLinkFormat(StreamEngine* engine, ULONG format);
void SetBitDepthsForRate(StreamEngine* engine, ULONG rate);
// STATUS_UNSUCCESSFUL without a status block, else SetEngineSampleRate(rate, linkFormat).
NTSTATUS ReapplyLinkRate(StreamEngine* engine, ULONG rate);
NTSTATUS ReapplyLinkRateLocked(StreamEngine* engine, ULONG rate);

// ---- queries (any IRQL) --------------------------------------------------------------------------
ULONG IsChannelActive(const StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel);
// 1 when any kind has an active channel in either direction.
ULONG AnyChannelActive(const StreamEngine* engine);
// 1 with a status block, an ASIO channel active in either direction and clientWatchdog below 10.
ULONG IsAsioInUse(const StreamEngine* engine);
// Frames per period, or 256 without a status block.
ULONG GetBufferFrames(const StreamEngine* engine);
// The running rate, or fallback without a status block.
ULONG GetCurrentSampleRate(const StreamEngine* engine, ULONG fallback);
// The four peak bytes := 0.
void ClearPeaks(StreamEngine* engine);

// The stream engine's settings: the sample rate, buffer size and count with the rule of when each
// restarts the streams, the restarts themselves, the kernel link's format road, the apply of a client's
// configuration record, and the small queries the request handlers and the link answer from.
//
// Every operation here runs under the engine's control lock (engine_control.h): the plain names take it,
// the ...Locked names are for callers that hold it.
//
// IRQL: PASSIVE_LEVEL for everything here unless stated.
#pragma once

#include "common/device_config.h"
#include "platform/kernel/nt_types.h"
#include "usbdriver/stream_engine_record.h"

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

// ---- the restarts of the channel operations (control lock held) ---------------------------------
// Stops the streams and puts both streaming interfaces to alternate setting 0.
void StopStreamsAndIdle(StreamEngine* engine);
// Starts the streams for a newly opened channel at the current rate, from stopped ones: the rate sent
// again, the per-start counters and the geometry; the first failure is answered.
NTSTATUS StartStreamsForChannel(StreamEngine* engine);
// The playback side from silence: the mix buffers, the 44.1 kHz frame counter and the loop-back rings
// (through their reader), and with the streams stopped the OUT transfer buffers too.
void SilencePlayback(StreamEngine* engine, bool streamsStopped);
// mixPending := value under outputLock (the OUT completion reads it after dropping the lock).
void SetMixPending(StreamEngine* engine, ULONG value);

// ---- the configuration record --------------------------------------------------------------------
// Makes the caller's record the current one: a changed buffer count and sample rate go through the
// setters above (a refused value is replaced in the record by the current one), the record is copied and
// saved, then mixAllFlag and the routing table of the current record are cleared. Control lock held.
void ApplyDeviceConfig(StreamEngine* engine, DeviceConfig* record);

// ---- queries (any IRQL) --------------------------------------------------------------------------
// Frames per period, or 256 without a status block.
ULONG GetBufferFrames(const StreamEngine* engine);
// The running rate, or fallback without a status block.
ULONG GetCurrentSampleRate(const StreamEngine* engine, ULONG fallback);
// The four peak bytes := 0.
void ClearPeaks(StreamEngine* engine);

// Channel activation and the client buffers and rings of the stream engine. Clients never start or
// stop the isochronous streams directly: they open and close channels (one of the two channels of a
// StreamKind in one direction). The first channel opened while the streams are idle starts both streams
// at the current rate; closing channels leaves the streams running with silence until a client stops
// them. The ASIO driver and wdmdriver register their buffers and rings here.
//
// Every operation that opens or closes channels runs under the engine's control lock (engine_control.h):
// the plain names take it, the ...Locked names are for callers that hold it. Table entries that the
// completions read are changed under the side's spin lock (capture entries under inputLock, playback
// ones under outputLock), so that a withdrawn buffer is no longer in use once the call returns.
//
// IRQL: PASSIVE_LEVEL unless stated.
#pragma once

#include "common/wdm_ring_buffer.h"
#include "platform/kernel/nt_types.h"
#include "usbdriver/stream_engine_record.h"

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

// ---- queries (any IRQL) --------------------------------------------------------------------------
ULONG IsChannelActive(const StreamEngine* engine, ULONG kind, ULONG direction, ULONG channel);
// 1 when any kind has an active channel in either direction.
ULONG AnyChannelActive(const StreamEngine* engine);
// 1 with a status block, an ASIO channel active in either direction and clientWatchdog below 10.
ULONG IsAsioInUse(const StreamEngine* engine);

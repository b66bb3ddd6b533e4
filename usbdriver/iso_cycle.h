// The isochronous transfer cycle: starting and stopping the two streams (IN on endpoint 0x82, OUT on
// endpoint 0x03), building and submitting their transfers, and the completion routines that recycle
// each transfer for as long as its stream runs.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/pool.h"
#include "usbdriver/iso_transfer.h"
#include "usbdriver/stream_engine_record.h"

inline constexpr ULONG IN_TRANSFERS = 10;                 // IN transfers in flight, one 1 ms packet each
inline constexpr ULONG OUT_EXTRA_FRAME_PACKETS = 10;      // 44.1 kHz: one extra frame per ten 1 ms packets
inline constexpr ULONG STREAM_POOL_TAG = PoolTag("Zel5"); // stream and transfer records, their URBs

// Starts the IN and then the OUT stream on the configuration's isochronous pipes. STATUS_INVALID_PARAMETER
// when a stream record exists or there is no isochronous pipe; a failed submission of either stream
// releases that stream (and an OUT failure stops the IN stream) and is answered. PASSIVE_LEVEL.
NTSTATUS StartStreaming(StreamEngine* engine);

// Stops both streams: every transfer is ended and both records are released before it returns. One
// stop runs at a time per engine; a second one waits for the first. Success. PASSIVE_LEVEL.
NTSTATUS StopStreaming(StreamEngine* engine);

// Cancels, drains and releases one stream (its first `count` transfer slots), freeing the request
// packets too when freePackets is set (the engine keeps them for reuse). PASSIVE_LEVEL.
void FreeIsoStream(StreamEngine* engine, IsoStream* stream, ULONG count, bool freePackets);

// Builds and sends transfer `index` of the stream (direction 1 IN, 0 OUT). PASSIVE_LEVEL.
NTSTATUS SubmitIsoTransfer(StreamEngine* engine, ULONG direction, IsoStream* stream, ULONG index);

// Fills the transfer's URB for its next submission. STATUS_INVALID_PARAMETER without a transfer.
// PASSIVE_LEVEL, or DISPATCH_LEVEL with the side's lock held.
NTSTATUS BuildIsoUrb(StreamEngine* engine, ULONG direction, IsoTransfer* transfer);

// Completion routines; always STATUS_MORE_PROCESSING_REQUIRED (the driver owns its packets). Each
// decides under its side's lock and resubmits after releasing it, so a lower driver that completes the
// request inside the call re-enters without finding the lock held. DISPATCH_LEVEL from the bus; the
// submitter's level (<= DISPATCH_LEVEL) when a lower driver completes inside the submission.
NTSTATUS AsyncInComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
NTSTATUS AsyncOutComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);

// Interfaces 3 and then 2 to alternate setting 0 and streaming := 0; the first failure is answered.
// STATUS_INVALID_PARAMETER while a stream record exists. PASSIVE_LEVEL.
NTSTATUS UsbSelectIdleAlternates(StreamEngine* engine);

// Busy wait of n x 10 steps of 100 microseconds. Any IRQL.
void StallMilliseconds(ULONG n);

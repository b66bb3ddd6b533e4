// The capture path: a completed isochronous IN transfer's payload into the engine's input ring, and
// every whole period of bufferSize frames from there to the capture clients (ASIO input halves, the
// Windows capture buffer and ring, loop-back routing), then the capture notifications and the ASIO
// period event. Both run in the IN completion at DISPATCH_LEVEL with the engine's inputLock held,
// unpacking first.
#pragma once

#include "platform/kernel/nt_types.h"
#include "usbdriver/iso_transfer.h"
#include "usbdriver/stream_engine_record.h"

// Moves the payload of one completed IN transfer into inputRing as 32-bit samples. A full ring is
// flushed first; frames that do not fit are dropped. STATUS_INVALID_PARAMETER without a transfer.
NTSTATUS UnpackInputPackets(StreamEngine* engine, IsoTransfer* transfer);

// Delivers every whole period that inputRing holds. Returns the periods delivered.
ULONG DispatchInput(StreamEngine* engine);

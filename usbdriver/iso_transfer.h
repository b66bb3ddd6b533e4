// Records of the isochronous transfer cycle: one IsoStream per running direction and one IsoTransfer per
// transfer kept in flight. The completion routines recycle each transfer (its request packet, URB and
// payload buffer) for as long as the stream runs; the capture path reads a completed IN transfer's URB
// and buffer, the playback path packs into an OUT transfer's buffer.
#pragma once

#include "platform/kernel/io_types.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"
#include "platform/usb/urb.h"
#include "usbdriver/stream_engine_record.h"

struct IsoTransfer;

struct IsoStream {
    StreamEngine* engine;
    ULONG direction; // 1 IN, 0 OUT
    LONG inFlight;   // transfers submitted and not yet given up; interlocked only
    KEVENT drained;  // notification event, set when inFlight falls to 0
    PDEVICE_OBJECT functionDevice;
    PUSBD_PIPE_INFORMATION pipe;                  // the selected pipe; its handle goes into the URBs
    IsoTransfer* transfers[ENGINE_MAX_TRANSFERS]; // IN: 10, OUT: bufferCount
    // 1 once a stop (or a failed start) releases the stream: completions give their transfers up
    // instead of resubmitting. Set and read with the side's lock held (inputLock / outputLock).
    ULONG stopping;
};

struct IsoTransfer {
    ULONG index;       // 0..9
    PIRP irp;          // StreamEngine::irps[direction][index]
    PURB urb;          // isochronous transfer URB with room for its packet descriptors
    PUCHAR buffer;     // StreamEngine::transferBuffers[direction][index]
    ULONG length;      // bytes of buffer in use
    IsoStream* stream; // owner
};

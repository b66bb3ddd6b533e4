// DeviceCore: usbdriver's per-device record. It owns the stream engine, the audio buffer whose last 72
// bytes are the DeviceStatusBlock, the views of that block in the panel's and the ASIO host's
// processes, the client event objects, the kernel link's notification table and the MIDI port
// counters. The kernel link hands it to wdmdriver as DispatchContext; wdmdriver reaches the stream
// engine through `engine`, at the offset of common/engine_view.h that the assert below keeps this
// record to, and sees nothing else of it.
#pragma once

#include "common/usb_link.h"
#include "platform/kernel/io_types.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"
#include "usbdriver/stream_engine_record.h"

// The kernel link's notification table: index (capture x 16 + instance) x 16 + pin.
inline constexpr ULONG LINK_INSTANCES = 16;
inline constexpr ULONG LINK_PINS = 16;
inline constexpr ULONG LINK_CALLBACK_COUNT = 2 * LINK_INSTANCES * LINK_PINS; // 512

constexpr ULONG LinkCallbackIndex(ULONG capture, ULONG instance, ULONG pin) {
    return (capture * LINK_INSTANCES + instance) * LINK_PINS + pin;
}

// One entry of the table. Written by the link's notify command, read by the isochronous completions
// without a lock: a caller counts itself in `calls` before it tests `enabled`, a writer clears
// `enabled`, waits until `calls` is 0, stores the pointers and publishes `enabled` last.
struct LinkCallbackEntry {
    ULONG enabled; // 1: call it
    LONG calls;    // calls of this entry under way; interlocked
    UsbLinkNotifyCallback callback;
    PVOID context;
};

struct DeviceCore {
    PUCHAR audioBuffer;    // nonpaged, AUDIO_BUFFER_SIZE bytes, zeroed at creation
    ULONG audioBufferSize; // AUDIO_BUFFER_SIZE

    PMDL panelMdl; // the status block's view in the control panel's process; null when absent
    PVOID panelUserAddress;
    PEPROCESS panelProcess;

    DeviceStatusBlock* statusBlock; // at STATUS_BLOCK_OFFSET of the audio buffer

    PMDL asioMdl; // the status block's view in the ASIO host's process; null when absent
    PVOID asioUserAddress;
    PEPROCESS asioProcess;

    LONG midiPortCounters[2];

    LinkCallbackEntry linkCallbacks[LINK_CALLBACK_COUNT];

    // Referenced event objects taken from user handles; null when absent. asioPeriodEvent is exchanged
    // with inputLock of the engine held, because the capture path sets it under that lock.
    PKEVENT inputLostEvent;
    PKEVENT asioPeriodEvent;
    PKEVENT goingAwayEvent;

    ULONG takeCounter; // read and cleared by request 2/11; nothing increments it

    PDEVICE_OBJECT functionDevice;
    StreamEngine* engine;

    // usbdriver's own from here on (wdmdriver reads nothing beyond engine).
    ULONGLONG panelToken;       // token answered with the panel's view; 0 without a view
    ULONGLONG asioToken;        // token answered with the ASIO host's view; 0 without a view
    PEPROCESS asioChannelOwner; // the process whose ASIO channels are open (2/4, 2/7), referenced
    PEPROCESS eventOwners[3];   // the process that registered each client event, referenced
    KSPIN_LOCK linkTableLock;   // writers of linkCallbacks, one at a time (the callers take no lock)
};

// wdmdriver reads engine through the record (common/engine_view.h).
static_assert(offsetof(DeviceCore, engine) == ENGINE_VIEW_RECORD_ENGINE_AT);

// StreamEngine: usbdriver's per-device streaming record: the USB handles of the configured device, the
// two isochronous streams, the transfer and mix buffers carved from the device core's audio buffer, the
// engine's own rings, the client buffers and rings that the ASIO driver and wdmdriver register, the
// current DeviceConfig and the stream geometry that follows from the sample rate.
//
// The record is usbdriver's own. wdmdriver reads four of its values through the kernel link's device
// record (DeviceCore::engine): maxInSamples, samplesPerOutUrb, packetsPerOutUrb and config.bufferCount
// (0 until the engine has been opened), by the offsets of common/engine_view.h, which the asserts below
// keep this record to. usbdriver writes them with atomic stores.
//
// Tables are indexed [kind][direction][channel][half]: kind a StreamKind, direction 0 playback and 1
// capture, channel 0 left and 1 right, half 0 or 1 (the ASIO double buffer).
#pragma once

#include "common/device_config.h"
#include "common/device_status.h"
#include "common/engine_view.h"
#include "common/stream_kind.h"
#include "common/wdm_ring_buffer.h"
#include "platform/kernel/io_types.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"
#include "platform/usb/urb.h"

struct DeviceCore;
struct IsoStream;

inline constexpr ULONG ENGINE_MAX_TRANSFERS = 10; // isochronous transfers per direction
inline constexpr ULONG ENGINE_MAX_PIPES = 30;     // pipe references kept from the selected interfaces
inline constexpr ULONG ENGINE_HALVES = 2;         // ASIO double buffer

// A run of 32-bit samples: sample i lies at address[i * stride].
struct SampleBuffer {
    LONG* address; // null: none
    ULONG stride;  // samples between two consecutive samples of this channel
};

// A buffer a client registered for one channel. Sample i (0 <= i < capacity) lies at address[i * stride],
// and the room from address holds capacity x stride samples (for an interleaved block registered from its
// first channel, the whole block). The engine never reads or writes beyond capacity, whatever the period.
struct ClientBuffer {
    LONG* address;  // null: none
    ULONG stride;   // samples, at least 1
    ULONG capacity; // samples of this channel the registered room holds
};

struct StreamEngine {
    PDEVICE_OBJECT functionDevice; // the driver's function device object
    PDEVICE_OBJECT lowerDevice;    // next device in the USB stack; every URB goes to it

    // Geometry read by wdmdriver (offsets pinned below).
    ULONG maxInSamples;     // frames one IN packet carries at most
    ULONG samplesPerOutUrb; // frames mixed for one OUT transfer
    ULONG packetsPerOutUrb; // 1 ms packets in one OUT transfer

    PUSB_DEVICE_DESCRIPTOR deviceDescriptor;        // copies read by the USB control layer
    PUSB_CONFIGURATION_DESCRIPTOR configDescriptor; // freed by FreeEngineDescriptors

    // Scratch of one playback mix (outputLock).
    ULONG loopWriters[STREAM_KIND_COUNT][CHANNELS_PER_KIND]; // sources laid into a loop-back target
    ULONG channelSources[CHANNELS_PER_KIND];                 // sources mixed into a mix channel
    ULONG loopWritten[STREAM_KIND_COUNT][CHANNELS_PER_KIND]; // loop-back targets written in this mix

    // USB handles of the configured device (USB control layer).
    USBD_CONFIGURATION_HANDLE configHandle;
    PUSBD_INTERFACE_INFORMATION* interfaceList; // one copy per interface of the configuration
    PUSBD_PIPE_INFORMATION pipes[ENGINE_MAX_PIPES];
    ULONG pipeCount;

    IsoStream* outStream; // running streams, null when stopped; read by the completions with acquire
    IsoStream* inStream;
    DeviceCore* deviceCore; // owner; target of the client notifications and events

    PUCHAR transferBuffers[DIRECTION_COUNT][ENGINE_MAX_TRANSFERS]; // payload of each transfer
    ClientBuffer clientBuffers[STREAM_KIND_COUNT][DIRECTION_COUNT][CHANNELS_PER_KIND][ENGINE_HALVES];
    WdmAudioRingBuffer* clientRings[STREAM_KIND_COUNT][DIRECTION_COUNT][CHANNELS_PER_KIND];

    // Byte rings; the MIDI rings serve the kernel link's MIDI commands, nothing uses the CODEC ring.
    WdmAudioRingBuffer codecRing;
    PUCHAR codecStorage;
    WdmAudioRingBuffer midiOutRing;
    PUCHAR midiOutStorage;
    WdmAudioRingBuffer midiInRing;
    PUCHAR midiInStorage;
    ULONG midiPortOpen[2]; // MIDI input and output open counts

    WdmAudioRingBuffer asioOutRing; // ASIO playback samples, interleaved stereo (outputLock)
    PUCHAR asioOutStorage;
    WdmAudioRingBuffer inputRing; // captured frames after unpacking, 8 bytes each (inputLock)
    PUCHAR inputStorage;

    // Loop-back rings [target kind][target channel]; only MME and ASIO have them. Written by the playback
    // mix (outputLock), read by the capture path (inputLock).
    WdmAudioRingBuffer* loopbackRings[STREAM_KIND_COUNT][CHANNELS_PER_KIND];
    PUCHAR loopbackPool; // storage of the four loop-back rings

    SampleBuffer mixBuffers[ENGINE_HALVES][DIRECTION_COUNT][CHANNELS_PER_KIND]; // [half][direction][channel]
    LONG* silence;                                                              // 32 KB of zeros

    ULONG inputHalf;      // ASIO half the next input period fills (inputLock)
    ULONG inputPeriods;   // input periods delivered since creation, mod 2^31 (inputLock)
    ULONG preRollCount;   // output-ready requests since the ASIO playback channel opened (outputLock)
    ULONG preRollPeriods; // requests the ASIO source stays silent for, minus one
    ULONG64 loopbackFed[STREAM_KIND_COUNT][CHANNELS_PER_KIND]; // bookkeeping: ring written since start
    ULONG sourcePhase[STREAM_KIND_COUNT][DIRECTION_COUNT][CHANNELS_PER_KIND]; // bookkeeping: last half
    ULONG channelMask[STREAM_KIND_COUNT][DIRECTION_COUNT]; // active channels, bit n = channel n

    DeviceConfig config;        // current configuration; the completions read routing and mixAllFlag
    DeviceConfig pendingConfig; // for the settings thread; the engine never writes it
    ULONG settingsThreadRun;
    ULONG firmwareUpdate; // while set the USB control layer refuses synchronous calls

    // The running stream settings. These, not the status block (which user processes can write), are
    // what the engine computes with; the status block only shows them.
    ULONG sampleRate;  // Hz: 44100, 48000 or 96000
    ULONG bufferSize;  // frames per period, 32..1024
    ULONG bufferCount; // OUT transfers in flight, 2..10

    PUCHAR audioBuffer;                  // the device core's audio buffer
    DeviceStatusBlock* status;           // inside the audio buffer; written for display, never read back
    ULONG channels[DIRECTION_COUNT];     // interleaved channels of transfer and mix buffers: 2 and 2
    ULONG kindChannels[DIRECTION_COUNT]; // channels tested per kind: 2 and 2
    ULONG captureBytesPerSample;         // wire bytes per sample, 2 or 3
    ULONG playbackBytesPerSample;
    UCHAR captureAlt;  // alternate setting of interface 2 (capture)
    UCHAR playbackAlt; // alternate setting of interface 3 (playback)
    ULONG formatWord;  // format word of the last rate change; stored, not interpreted
    ULONG outPacketBytes;
    ULONG inPacketBytes; // packet stride and transfer length of an IN transfer
    ULONG outUrbBytes;
    ULONG inPacketsPerUrb;  // 1
    ULONG outPacketCounter; // 1 ms packets since the last 44.1 kHz extra frame (outputLock)
    ULONG mixHalf;          // half of the playback mix buffers in use; always 0
    ULONG asioHalf;         // ASIO half shown in the status block at the next input period (inputLock)
    ULONG mixPending;       // 0 right after a start: the next OUT completion sends silence

    KSPIN_LOCK outputLock; // playback side: mix, pack, OUT resubmission, asioOutRing, mix buffers,
                           // pre-roll and the playback geometry
    KSPIN_LOCK inputLock;  // capture side: unpack, dispatch, IN resubmission, inputRing, halves and the
                           // capture geometry; never held together with outputLock
    KSPIN_LOCK midiLock;   // the MIDI rings and their storage (link commands up to DISPATCH_LEVEL, teardown)

    KDPC inputLostDpc;              // input watchdog; nothing arms the timer
    LARGE_INTEGER inputLostDueTime; // -500 ms, relative
    KTIMER inputLostTimer;

    ULONG streaming;  // 1 while the isochronous streams run
    ULONG linkFormat; // format word of the kernel link's format command

    PIRP irps[DIRECTION_COUNT][ENGINE_MAX_TRANSFERS]; // request packet of each transfer, reused

    // Stop of the streams, one at a time per engine: stopBusy (interlocked) is 1 while a stop runs;
    // stopIdle (notification event) is signalled while none runs, so a second stop waits for the first.
    LONG stopBusy;
    KEVENT stopIdle;

    // Control lock: a synchronization event, signalled while free. Serialises the operations that
    // start, stop or reconfigure the streams (channels, rate, buffer size and count, restarts), the
    // request handlers and link commands that reach them, and the teardown. PASSIVE_LEVEL only.
    KEVENT controlLock;

    StreamEngine* nextEngine; // the driver's list of engines that sample blocks are withdrawn from

    // The routing and mix flag that the last apply stored. The apply clears them in the current record
    // (they act from the next load), so every later save writes these in their place: otherwise the
    // save at the engine's close would overwrite what was sent before any start could load it.
    // appliedPending is 1 from an apply until the next load. PASSIVE_LEVEL, under controlLock or in
    // the open and close.
    RoutingEntry appliedRouting[ROUTING_ENTRY_COUNT];
    ULONG appliedMixAllFlag;
    ULONG appliedPending;
};

// The values wdmdriver reads (common/engine_view.h).
static_assert(offsetof(StreamEngine, maxInSamples) == ENGINE_VIEW_MAX_IN_SAMPLES_AT);
static_assert(offsetof(StreamEngine, samplesPerOutUrb) == ENGINE_VIEW_SAMPLES_PER_OUT_URB_AT);
static_assert(offsetof(StreamEngine, packetsPerOutUrb) == ENGINE_VIEW_PACKETS_PER_OUT_URB_AT);
static_assert(offsetof(StreamEngine, config) + offsetof(DeviceConfig, bufferCount) ==
              ENGINE_VIEW_BUFFER_COUNT_AT);
static_assert(sizeof(StreamEngine::maxInSamples) == sizeof(EngineView::maxInSamples) &&
              sizeof(StreamEngine::config.bufferCount) == sizeof(EngineView::bufferCount));

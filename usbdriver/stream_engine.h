// The stream engine's set-up and tear-down: the record's fixed fields, the stream geometry per rate,
// the engine's rings, the transfer and mix buffers carved from the audio buffer, the loop-back rings
// and routing markers. The device core initialises the engine and opens it once per start of the
// device (the open runs the USB set-up of the control layer around SetUpEngineBuffers); the transfer
// cycle, the capture path and the playback path run on what is set up here.
#pragma once

#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/pool.h"
#include "usbdriver/device_core_record.h"
#include "usbdriver/shared_fields.h"
#include "usbdriver/stream_engine_record.h"

// ---- pool tags -----------------------------------------------------------------------------------
inline constexpr ULONG ENGINE_RECORD_TAG = PoolTag("Zel6"); // the StreamEngine record
inline constexpr ULONG ENGINE_POOL_TAG = PoolTag("Zel5");   // rings, silence, descriptors, USB requests

// ---- the audio buffer's first 0x30000 bytes ------------------------------------------------------
inline constexpr ULONG TRANSFER_BUFFER_BYTES = 4096 * 2; // per transfer: 4096 x channels
inline constexpr ULONG OUT_TRANSFERS_OFFSET = 0;         // OUT transfer buffers 0..9
inline constexpr ULONG IN_TRANSFERS_OFFSET = 80 * 1024;  // IN transfer buffers 0..9
inline constexpr ULONG MIX_BUFFER_BYTES = 8 * 1024;      // one half of one direction, interleaved
inline constexpr ULONG PLAYBACK_MIX_OFFSET = 160 * 1024; // halves 0 and 1
inline constexpr ULONG CAPTURE_MIX_OFFSET = 176 * 1024;  // halves 0 and 1 (carved, not used)
static_assert(CAPTURE_MIX_OFFSET + 2 * MIX_BUFFER_BYTES == STATUS_BLOCK_OFFSET);
static_assert(IN_TRANSFERS_OFFSET == ENGINE_MAX_TRANSFERS * TRANSFER_BUFFER_BYTES);

// ---- the engine's rings (element bytes x count) --------------------------------------------------
inline constexpr LONG ASIO_OUT_RING_ELEMENTS = 32768; // 4-byte samples, interleaved stereo
inline constexpr LONG INPUT_RING_ELEMENTS = 16384;    // bytes; 8-byte frames (left, right)
inline constexpr LONG MIDI_OUT_RING_ELEMENTS = 2048;  // bytes
inline constexpr LONG CODEC_RING_ELEMENTS = 1024;     // bytes
inline constexpr LONG MIDI_IN_RING_ELEMENTS = 512;    // bytes
inline constexpr LONG LOOPBACK_RING_ELEMENTS = 4096;  // 4-byte samples, one channel
inline constexpr ULONG LOOPBACK_POOL_BYTES = 4 * LOOPBACK_RING_ELEMENTS * sizeof(LONG); // 64 KB
inline constexpr ULONG INPUT_FRAME_BYTES = 8; // one stereo frame in inputRing
inline constexpr ULONG SILENCE_BYTES = 32 * 1024;
inline constexpr ULONG SILENCE_SAMPLES = SILENCE_BYTES / sizeof(LONG);

// Capture and playback widths of the status block per rate.
inline constexpr ULONG PLAYBACK_BITS = 24;

// ---- routines ------------------------------------------------------------------------------------

// Fills the fixed fields of a zeroed record: devices, owner, locks, the input watchdog's DPC and timer
// (its due time -500 ms). Returns the record. PASSIVE_LEVEL.
StreamEngine* InitStreamEngine(StreamEngine* engine, PDEVICE_OBJECT functionDevice,
                               PDEVICE_OBJECT lowerDevice, DeviceCore* deviceCore);

// The buffer part of the open, after the configuration has been loaded (with its clamps): status block
// and running settings from `loaded`, the engine's rings, silence, the transfer and mix buffers of the
// audio buffer, `config` (version bytes 0, 1, 0) and the loop-back rings. STATUS_INVALID_PARAMETER for
// settings out of range or buffers already set up, STATUS_NO_MEMORY when an allocation fails (nothing is
// left allocated).
// PASSIVE_LEVEL, no stream running.
NTSTATUS SetUpEngineBuffers(StreamEngine* engine, PUCHAR audioBuffer, DeviceStatusBlock* status,
                            const DeviceConfig* loaded);

// Frees what SetUpEngineBuffers allocated (ring storage, loop-back rings and their pool, silence);
// each pointer is null afterwards, so a second call does nothing. PASSIVE_LEVEL, streams stopped.
void TearDownEngineBuffers(StreamEngine* engine);

// Geometry for the running sample rate, buffer count and buffer size: alternates and wire widths,
// packets and frames per transfer, packet and transfer bytes, IN packet size, pre-roll; empties the
// engine's rings (each under its side's lock; loop-back rings through their reader) and clears the
// peaks. Always succeeds. PASSIVE_LEVEL.
void ComputeStreamGeometry(StreamEngine* engine);

// The 64 KB loop-back pool and the rings [MME][0..1], [ASIO][0..1] on its quarters. A ring record that
// cannot be allocated leaves its slot null. STATUS_NO_MEMORY without the pool. PASSIVE_LEVEL.
NTSTATUS AllocLoopbackRings(StreamEngine* engine);

// Derives the inputMarker words of cfg from its INPUT entries, addressed through config's INPUT
// entries; targets outside the table are skipped. PASSIVE_LEVEL.
void ResetRoutingMarkers(StreamEngine* engine, DeviceConfig* cfg);

// While the OUT stream runs: zeroes the OUT transfer buffers and the playback mix buffers, the packet
// counter, and empties the loop-back rings. STATUS_INVALID_PARAMETER when no OUT stream runs.
// PASSIVE_LEVEL.
NTSTATUS ClearEngineBuffers(StreamEngine* engine);

// Frees the interface records of the configuration, their list and both descriptor copies; forgets
// the pipes that pointed into them. PASSIVE_LEVEL, no stream running.
void FreeEngineDescriptors(StreamEngine* engine);

// The input watchdog's DPC: prints "Input lost !!! \n" and signals the panel's input-lost event.
// DISPATCH_LEVEL. Nothing arms its timer.
void InputLostDpc(PKDPC dpc, PVOID context, PVOID systemArgument1, PVOID systemArgument2);

// Asks the reader of loop-back ring [kind][channel] (when it exists) to drop what the ring holds
// before its next read. Any IRQL.
inline void RequestLoopbackFlush(StreamEngine* engine, ULONG kind, ULONG channel) {
    RequestRingFlush(engine->loopbackRings[kind][channel]);
}

// True while a stream record exists (read by the completions). Any IRQL.
inline bool StreamsRunning(const StreamEngine* engine) {
    return LoadAcquire(engine->inStream) != nullptr || LoadAcquire(engine->outStream) != nullptr;
}

// The spin lock of a direction's side: inputLock for capture, outputLock for playback. Any IRQL.
inline PKSPIN_LOCK SideLock(StreamEngine* engine, ULONG direction) {
    return direction == DIRECTION_CAPTURE ? &engine->inputLock : &engine->outputLock;
}

// Empties a ring and zeroes its storage, marked busy meanwhile. The caller holds the lock of the side
// that writes the ring (and, for a ring another side reads, knows that side is not reading it).
void ResetAndClearRing(WdmAudioRingBuffer* ring);

// Status block words are single stores that user mode reads without a lock. Any IRQL.
inline void SetStatusWord(ULONG& word, ULONG value) {
    StoreRelaxed(word, value);
}
inline void SetStatusPeak(DeviceStatusBlock* status, ULONG index, UCHAR value) {
    StoreRelaxed(status->peak[index], value);
}
inline void ClearStatusPeaks(DeviceStatusBlock* status) {
    if (status == nullptr)
        return;
    for (ULONG i = 0; i < 4; ++i)
        SetStatusPeak(status, i, 0);
}

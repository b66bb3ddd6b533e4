// The device core's routines (the record itself is common/device_core.h): creation and teardown of the
// per-device record with its stream engine and audio buffer, the views of the status block in the
// panel's and the ASIO host's processes, the ASIO sample memory blocks, and the client events that the
// panel and the ASIO host register by handle.
//
// Every user view belongs to the process that was current when it was mapped, is withdrawn only in
// that process's context (the caller attaches to it when needed) and only by that process or by the
// device's teardown. Sample blocks belong to the process that asked for them; a block of another
// process counts as none.
#pragma once

#include "platform/kernel/io_types.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/pool.h"
#include "usbdriver/device_core_record.h"

inline constexpr ULONG DEVICE_CORE_TAG = PoolTag("Zel9");    // the DeviceCore record
inline constexpr ULONG SAMPLE_MEMORY_TAG = PoolTag("Zel2");  // sample blocks and their records
inline constexpr ULONG SHARED_BLOCK_SLOTS = 8;               // driver-wide table of sample blocks
inline constexpr ULONG MAX_SAMPLE_BLOCK_BYTES = 1024 * 1024; // the ASIO driver asks for 32 KB per device

// ---- creation and teardown (PASSIVE_LEVEL, Plug and Play thread) --------------------------------
// The record with its engine opened over a fresh audio buffer, or null (nothing left allocated).
DeviceCore* CreateDeviceCore(PDEVICE_OBJECT functionDevice, PDEVICE_OBJECT lowerDevice);
// Saves the configuration, withdraws the panel's view and signals the going-away event once.
void ShutdownDeviceCore(DeviceCore* core);
// Stops the streams, withdraws the views still present, closes the engine and frees the audio buffer
// and the held events, leaving the DeviceCore and StreamEngine records as idle shells (no status block,
// config.bufferCount 0) for holders of the kernel link. A second call does nothing.
void RetireDeviceCore(DeviceCore* core);
// RetireDeviceCore unless done, then frees the engine and the record.
void FreeDeviceCore(DeviceCore* core);

// ---- status block views (PASSIVE_LEVEL, the requesting process) ---------------------------------
enum StatusViewKind : ULONG { STATUS_VIEW_PANEL = 0, STATUS_VIEW_ASIO = 1 };

// operation 1 maps a view into the calling process (withdrawing its own previous one) and answers its
// user address and a fresh unpredictable non-zero token in *userAddress and *token; a mapping that
// fails leaves both as they were and still succeeds. Any other operation withdraws the view. A view of
// another process is neither replaced nor withdrawn: STATUS_UNSUCCESSFUL.
NTSTATUS MapStatusBlockView(DeviceCore* core, StatusViewKind kind, ULONG operation, ULONGLONG* userAddress,
                            ULONGLONG* token);
inline NTSTATUS MapStatusBlockForPanel(DeviceCore* core, ULONG operation, ULONGLONG* userAddress,
                                       ULONGLONG* token) {
    return MapStatusBlockView(core, STATUS_VIEW_PANEL, operation, userAddress, token);
}
inline NTSTATUS MapStatusBlockForAsio(DeviceCore* core, ULONG operation, ULONGLONG* userAddress,
                                      ULONGLONG* token) {
    return MapStatusBlockView(core, STATUS_VIEW_ASIO, operation, userAddress, token);
}
// Withdraws the view of this kind, whoever holds it, in its owner's context (teardown).
void WithdrawStatusView(DeviceCore* core, StatusViewKind kind);
// Withdraws the views that belong to process (null: every view).
void WithdrawStatusViewsOf(DeviceCore* core, PEPROCESS process);

// ---- sample memory (PASSIVE_LEVEL) ----------------------------------------------------------------
struct SharedBlock {
    PMDL mdl;
    PUCHAR kernelAddress; // the buffer: whole pages, nonpaged, zeroed
    PUCHAR userAddress;   // its view in the owner's process
    SIZE_T bytes;         // whole pages
    ULONGLONG key;        // chosen by the client, never 0
    PEPROCESS owner;      // referenced
};

// A zeroed block of at least `bytes` (whole pages) with its MDL built, not yet mapped; null when bytes
// is 0 or above MAX_SAMPLE_BLOCK_BYTES, or the pool is out.
SharedBlock* AllocSharedBlock(SIZE_T bytes);
// Withdraws the block's view (in its owner's context) and frees it. The caller has taken it out of the
// table and out of every engine that pointed into it.
void FreeSharedBlock(SharedBlock* block);
// The block of `key` that belongs to process, or null. The block stays valid while the caller holds the
// engine's control lock of the device that serves process.
SharedBlock* FindSharedBlock(ULONGLONG key, PEPROCESS process);
// Every engine of the driver is on the list a block's release walks: from its device core's creation to
// its freeing.
void AddSampleMemoryUser(StreamEngine* engine);
void RemoveSampleMemoryUser(StreamEngine* engine);
// Request 2/3: the ASIO client buffer [direction][channel][half] of engine at `address` in the
// caller's block of key, with `stride` (0 counts as 1) and room for at least `period` samples;
// looked up and registered as one step against the block's release. A null address or a key naming no
// block of process clears the entry (success); an address not on a sample inside the block, or without
// the room, is STATUS_INVALID_PARAMETER. <= DISPATCH_LEVEL.
NTSTATUS SetBlockClientBuffer(StreamEngine* engine, ULONG direction, ULONG channel, ULONG half, ULONGLONG key,
                              PEPROCESS process, ULONGLONG address, ULONG stride, ULONG period);
// Puts the block into the first free slot; false when all slots are taken.
bool AddSharedBlock(SharedBlock* block);
// Takes the block of key and process out of the table and answers it (null when there is none).
SharedBlock* RemoveSharedBlock(ULONGLONG key, PEPROCESS process);
// Takes the first block of process out of the table and answers it (null when it has none left).
SharedBlock* RemoveFirstSharedBlockOf(PEPROCESS process);

// Request 2/5 in the calling process: bytes 0 releases the caller's block of key; otherwise a new
// mapped block replaces the caller's old one and *userAddress receives its user address (null on every
// refusal). STATUS_INVALID_PARAMETER for key 0 or a size above MAX_SAMPLE_BLOCK_BYTES,
// STATUS_UNSUCCESSFUL while ASIO is in use and an old block would be replaced,
// STATUS_INSUFFICIENT_RESOURCES when memory, the mapping or a table slot is missing. The caller holds
// the engine's control lock.
NTSTATUS MapSampleMemory(DeviceCore* core, ULONGLONG key, ULONG bytes, PVOID* userAddress);
// Withdraws every engine's client buffers inside a block taken out of the table. <= DISPATCH_LEVEL.
void WithdrawSharedBlock(const SharedBlock* block);
// Releases a block taken out of the table: every engine's buffers inside it are withdrawn first.
void ReleaseSharedBlock(SharedBlock* block);

// ---- client events ------------------------------------------------------------------------------
enum ClientEventSlot : ULONG {
    CLIENT_EVENT_INPUT_LOST = 0,  // request 3/7
    CLIENT_EVENT_ASIO_PERIOD = 1, // request 2/1
    CLIENT_EVENT_GOING_AWAY = 2,  // request 3/16
};

// A null handle releases the held event. Otherwise the handle of the calling process is referenced as
// an event with the right to modify its state; on success it replaces (and releases) the held one, on
// failure the held one is released too and the referencing status answered. An event held for another
// process is neither replaced nor released: STATUS_UNSUCCESSFUL. PASSIVE_LEVEL, control lock held.
NTSTATUS SetClientEvent(DeviceCore* core, ClientEventSlot slot, HANDLE handle);
// Releases every held event (teardown), or those process registered (its cleanup). PASSIVE_LEVEL,
// control lock held.
void ReleaseClientEvents(DeviceCore* core);
void ReleaseClientEventsOf(DeviceCore* core, PEPROCESS process);

// Sets the ASIO period event when a client holds one (no priority increment, no wait). Answers 1 when
// it signalled, 0 when no event is held. DISPATCH_LEVEL, with the engine's inputLock held (the event
// pointer is exchanged under that lock).
ULONG SignalAsioPeriodEvent(DeviceCore* core);
// Sets the panel's input-lost event when one is held. <= DISPATCH_LEVEL.
void SignalInputLostEvent(DeviceCore* core);
// Sets the going-away event when one is held. PASSIVE_LEVEL.
void SignalGoingAwayEvent(DeviceCore* core);

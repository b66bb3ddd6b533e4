// WdmAudioRingBuffer: the one queue type of both drivers.
//
// Contract:
// - A ring of `size` fixed-size elements, size a power of two (0 passes the test; nothing creates it).
// - readIndex and writeIndex run modulo 2*size (indexMask), so full (fill == size) and empty (fill == 0)
//   are told apart without a spare slot: fill = (write - read) & indexMask, free = size - fill.
// - Exactly one writer and one reader, on any processor, without a lock between them. The writer moves
//   only writeIndex, the reader only readIndex, each after it has copied the elements (publishing
//   order). The own index is published with a release store; the other side's index is read with an
//   acquire load. The one exception is the flush: a writer that finds too little room calls
//   ResetRingBuffer and drops what the ring held. A writer that must not touch the reader's index
//   (the reader may be copying out of the ring that moment) asks for the flush instead
//   (RequestRingFlush); the reader's next read does it.
// - No routine allocates, blocks or takes a lock; counts are in elements.
// - The record crosses from one driver to the other by pointer, so its layout is fixed (56 bytes).
#pragma once

#include "platform/kernel/nt_types.h"

struct WdmAudioRingBuffer {
    LONG size;          // 0  number of elements, a power of two
    LONG writeIndex;    // 4  0..2*size-1
    LONG readIndex;     // 8  0..2*size-1
    LONG indexMask;     // 12 2*size-1
    LONG slotMask;      // 16 size-1
    LONG elementSize;   // 20 bytes per element
    PUCHAR buffer;      // 24 storage, size*elementSize bytes, owned by the ring's creator
    LONG channels;      // 32 samples per frame (frames interleaved, one sample per element)
    UCHAR consumedFlag; // 36 set by the playback mix while it still has to advance readIndex
    UCHAR flushRequest; // 37 1: the writer asked the reader to drop what the ring holds
    UCHAR pad[2];
    LONG writerBusy;     // 40 1 while a writer fills or resets the ring; nothing tests it
    LONG bytesPerSample; // 44 stored for the owner
    PUCHAR bufferEnd;    // 48 buffer + size*elementSize
};
static_assert(sizeof(WdmAudioRingBuffer) == 56);
static_assert(offsetof(WdmAudioRingBuffer, size) == 0);
static_assert(offsetof(WdmAudioRingBuffer, writeIndex) == 4);
static_assert(offsetof(WdmAudioRingBuffer, readIndex) == 8);
static_assert(offsetof(WdmAudioRingBuffer, indexMask) == 12);
static_assert(offsetof(WdmAudioRingBuffer, slotMask) == 16);
static_assert(offsetof(WdmAudioRingBuffer, elementSize) == 20);
static_assert(offsetof(WdmAudioRingBuffer, buffer) == 24);
static_assert(offsetof(WdmAudioRingBuffer, channels) == 32);
static_assert(offsetof(WdmAudioRingBuffer, consumedFlag) == 36);
static_assert(offsetof(WdmAudioRingBuffer, flushRequest) == 37);
static_assert(offsetof(WdmAudioRingBuffer, writerBusy) == 40);
static_assert(offsetof(WdmAudioRingBuffer, bytesPerSample) == 44);
static_assert(offsetof(WdmAudioRingBuffer, bufferEnd) == 48);

// ---- routines --------------------------------------------------------------------------------------
// All take the ring first; counts are in elements (for a stereo sample ring: samples, not frames).
// Every routine runs at any IRQL up to DISPATCH_LEVEL; at DISPATCH_LEVEL the storage must be
// non-paged. None allocates, blocks or takes a lock.
//
// Requests are clamped with a signed minimum against the fill (read side) or the free count (write
// side); a negative request is granted nothing. The fill is (writeIndex - readIndex) & indexMask,
// bounded by size: indices that disagree (a flush racing the reader) never give regions beyond the
// storage.
//
// Regions: with slot = index & slotMask and m the granted count, the first region starts at
// buffer + slot*elementSize. When slot + m exceeds size, it holds size - slot elements and the second
// region starts at buffer with the other m - (size - slot); otherwise the first region holds all m and
// the second is null with count 0. Indices do not move.

// Sets up the record over caller-owned storage of elementSize*count bytes (neither allocated nor
// cleared): both indices 0, consumedFlag, flushRequest and writerBusy 0. Returns 0, or -1 with the record
// untouched when count is not a power of two (0 passes).
LONG InitRingBuffer(WdmAudioRingBuffer* ring, LONG elementSize, LONG count, PVOID storage, LONG channels,
                    LONG bytesPerSample);

// Empties the ring: readIndex := 0, then writeIndex := 0, and a pending flush request is dropped; the
// storage keeps its bytes. The writer's flush; a null ring is ignored.
VOID ResetRingBuffer(WdmAudioRingBuffer* ring);

// The writer's flush while the reader may be reading: asks the reader to drop what the ring holds.
// The reader's next GetRingReadRegions (and every read routine built on it) first moves readIndex up
// to the writeIndex it sees. A null ring is ignored.
VOID RequestRingFlush(WdmAudioRingBuffer* ring);

// Zeroes the storage (elementSize*size bytes); the indices do not change. A null ring is ignored.
VOID ClearRingBuffer(WdmAudioRingBuffer* ring);

// Elements the reader may take, 0..size.
LONG GetRingFillCount(WdmAudioRingBuffer* ring);

// Elements the writer may put, size - fill.
LONG GetRingFreeCount(WdmAudioRingBuffer* ring);

// The reader's publish: readIndex := (readIndex + count) & indexMask. No bound check; callers pass at
// most what they were granted.
VOID AdvanceReadIndex(WdmAudioRingBuffer* ring, LONG count);

// The writer's publish: writeIndex := (writeIndex + count) & indexMask. No bound check; callers pass at
// most what they were granted.
VOID AdvanceWriteIndex(WdmAudioRingBuffer* ring, LONG count);

// The read regions for up to count elements from the read slot, after a flush that was asked for;
// returns the granted count.
LONG GetRingReadRegions(WdmAudioRingBuffer* ring, LONG count, PUCHAR* first, LONG* firstCount, PUCHAR* second,
                        LONG* secondCount);

// As GetRingReadRegions, then byteOffset is added to the first region's address (the second keeps its
// start): addresses one channel of an interleaved ring.
LONG GetRingReadRegionsAt(WdmAudioRingBuffer* ring, LONG count, PUCHAR* first, LONG* firstCount,
                          PUCHAR* second, LONG* secondCount, LONG byteOffset);

// The write regions for up to count elements from the write slot; returns the granted count.
LONG GetRingWriteRegions(WdmAudioRingBuffer* ring, LONG count, PUCHAR* first, LONG* firstCount,
                         PUCHAR* second, LONG* secondCount);

// Copies up to count elements out of the ring into destination, in order, then advances readIndex by
// the number copied; returns it.
LONG ReadRingBuffer(WdmAudioRingBuffer* ring, PVOID destination, LONG count);

// Copies up to count elements from source into the ring, then advances writeIndex by the number
// copied; returns it.
LONG WriteRingBuffer(WdmAudioRingBuffer* ring, const VOID* source, LONG count);

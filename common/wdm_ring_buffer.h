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
//   ResetRingBuffer and drops what the ring held.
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
    UCHAR pad[3];
    LONG writerBusy;    // 40 1 while a writer fills or resets the ring; nothing tests it
    LONG bytesPerSample;// 44 stored for the owner
    PUCHAR bufferEnd;   // 48 buffer + size*elementSize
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
static_assert(offsetof(WdmAudioRingBuffer, writerBusy) == 40);
static_assert(offsetof(WdmAudioRingBuffer, bytesPerSample) == 44);
static_assert(offsetof(WdmAudioRingBuffer, bufferEnd) == 48);

// The routines of this ring (InitRingBuffer, ResetRingBuffer, ClearRingBuffer, GetRingFillCount,
// GetRingFreeCount, AdvanceReadIndex, AdvanceWriteIndex, GetRingReadRegions, GetRingReadRegionsAt,
// GetRingWriteRegions, ReadRingBuffer, WriteRingBuffer) are declared below.

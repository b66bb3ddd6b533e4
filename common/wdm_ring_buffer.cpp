// WdmAudioRingBuffer routines (contract in wdm_ring_buffer.h), compiled into both drivers.
//
// Model: one writer and one reader per ring, on any processor, with no lock between them. Each side
// copies its elements first and then publishes its own index with a release store; it reads the other
// side's index with an acquire load. So the reader sees every element the writer copied before the
// writeIndex it loaded, and the writer never overwrites an element the reader has not finished copying
// before the readIndex the writer loaded. A side's own index is only ever written by that side, so its
// own reads are relaxed. The indices are only ever touched atomically; the other fields are set once
// by InitRingBuffer before the ring is shared.
//
// Every routine runs at any IRQL up to DISPATCH_LEVEL (USB completions, wdmdriver's service routine).
#include "common/wdm_ring_buffer.h"

#include <atomic>
#include <cstring>

namespace {

LONG LoadOwnIndex(LONG& index) {
    return std::atomic_ref<LONG>(index).load(std::memory_order_relaxed);
}

LONG LoadPeerIndex(LONG& index) {
    return std::atomic_ref<LONG>(index).load(std::memory_order_acquire);
}

void PublishIndex(LONG& index, LONG value) {
    std::atomic_ref<LONG>(index).store(value, std::memory_order_release);
}

// (index + count) & indexMask, in unsigned arithmetic so that no sum overflows.
LONG MaskedIndex(const WdmAudioRingBuffer* ring, LONG index, LONG count) {
    return static_cast<LONG>((static_cast<ULONG>(index) + static_cast<ULONG>(count)) &
                             static_cast<ULONG>(ring->indexMask));
}

// (writeIndex - readIndex) & indexMask, bounded by size. The bound holds whenever the indices agree;
// it matters when a flush (readIndex := 0, writeIndex := 0) races the reader's view or its advance,
// which could otherwise give a fill beyond size and regions beyond the storage.
LONG FillOf(const WdmAudioRingBuffer* ring, LONG writeIndex, LONG readIndex) {
    LONG fill = static_cast<LONG>((static_cast<ULONG>(writeIndex) - static_cast<ULONG>(readIndex)) &
                                  static_cast<ULONG>(ring->indexMask));
    if (fill > ring->size) {
        fill = ring->size;
    }
    return fill;
}

// Signed minimum of the request and what is available; a negative request is granted nothing.
LONG Grant(LONG request, LONG available) {
    LONG granted = request < available ? request : available;
    if (granted < 0) {
        granted = 0;
    }
    return granted;
}

PUCHAR SlotAddress(const WdmAudioRingBuffer* ring, LONG slot) {
    return ring->buffer + static_cast<LONG_PTR>(slot) * static_cast<LONG_PTR>(ring->elementSize);
}

SIZE_T ElementBytes(const WdmAudioRingBuffer* ring, LONG count) {
    return static_cast<SIZE_T>(count) * static_cast<SIZE_T>(ring->elementSize);
}

// The one or two regions of `granted` elements starting at `index`.
void SplitRegions(const WdmAudioRingBuffer* ring, LONG index, LONG granted, PUCHAR* first, LONG* firstCount,
                  PUCHAR* second, LONG* secondCount) {
    const LONG slot = index & ring->slotMask;
    *first = SlotAddress(ring, slot);
    if (slot + granted > ring->size) {
        *firstCount = ring->size - slot;
        *second = ring->buffer;
        *secondCount = granted - (ring->size - slot);
    } else {
        *firstCount = granted;
        *second = nullptr;
        *secondCount = 0;
    }
}

} // namespace

LONG InitRingBuffer(WdmAudioRingBuffer* ring, LONG elementSize, LONG count, PVOID storage, LONG channels,
                    LONG bytesPerSample) {
    LONG result = -1;
    if (count >= 0 && (count & (count - 1)) == 0) {
        ring->size = count;
        ring->indexMask = 2 * count - 1;
        ring->slotMask = count - 1;
        ring->elementSize = elementSize;
        ring->buffer = static_cast<PUCHAR>(storage);
        ring->channels = channels;
        ring->consumedFlag = 0;
        ring->flushRequest = 0;
        ring->writerBusy = 0;
        ring->bytesPerSample = bytesPerSample;
        ring->bufferEnd = ring->buffer + ElementBytes(ring, count);
        PublishIndex(ring->readIndex, 0);
        PublishIndex(ring->writeIndex, 0);
        result = 0;
    }
    return result;
}

VOID ResetRingBuffer(WdmAudioRingBuffer* ring) {
    if (ring != nullptr) {
        PublishIndex(ring->readIndex, 0);
        PublishIndex(ring->writeIndex, 0);
        std::atomic_ref<UCHAR>(ring->flushRequest).store(0, std::memory_order_release);
    }
}

VOID RequestRingFlush(WdmAudioRingBuffer* ring) {
    if (ring != nullptr)
        std::atomic_ref<UCHAR>(ring->flushRequest).store(1, std::memory_order_release);
}

VOID ClearRingBuffer(WdmAudioRingBuffer* ring) {
    if (ring != nullptr && ring->size > 0) {
        std::memset(ring->buffer, 0, ElementBytes(ring, ring->size));
    }
}

LONG GetRingFillCount(WdmAudioRingBuffer* ring) {
    // writeIndex first: a reader that sees a flush's writeIndex then also sees its readIndex.
    const LONG writeIndex = LoadPeerIndex(ring->writeIndex);
    const LONG readIndex = LoadPeerIndex(ring->readIndex);
    return FillOf(ring, writeIndex, readIndex);
}

LONG GetRingFreeCount(WdmAudioRingBuffer* ring) {
    return ring->size - GetRingFillCount(ring);
}

VOID AdvanceReadIndex(WdmAudioRingBuffer* ring, LONG count) {
    PublishIndex(ring->readIndex, MaskedIndex(ring, LoadOwnIndex(ring->readIndex), count));
}

VOID AdvanceWriteIndex(WdmAudioRingBuffer* ring, LONG count) {
    PublishIndex(ring->writeIndex, MaskedIndex(ring, LoadOwnIndex(ring->writeIndex), count));
}

LONG GetRingReadRegions(WdmAudioRingBuffer* ring, LONG count, PUCHAR* first, LONG* firstCount, PUCHAR* second,
                        LONG* secondCount) {
    const LONG writeIndex = LoadPeerIndex(ring->writeIndex);
    std::atomic_ref<UCHAR> flush(ring->flushRequest);
    // The reader's side of a flush the writer asked for: everything written so far is dropped.
    if (flush.load(std::memory_order_relaxed) != 0 && flush.exchange(0, std::memory_order_acq_rel) != 0)
        PublishIndex(ring->readIndex, writeIndex);
    const LONG readIndex = LoadOwnIndex(ring->readIndex);
    const LONG granted = Grant(count, FillOf(ring, writeIndex, readIndex));
    SplitRegions(ring, readIndex, granted, first, firstCount, second, secondCount);
    return granted;
}

LONG GetRingReadRegionsAt(WdmAudioRingBuffer* ring, LONG count, PUCHAR* first, LONG* firstCount,
                          PUCHAR* second, LONG* secondCount, LONG byteOffset) {
    const LONG granted = GetRingReadRegions(ring, count, first, firstCount, second, secondCount);
    *first += byteOffset;
    return granted;
}

LONG GetRingWriteRegions(WdmAudioRingBuffer* ring, LONG count, PUCHAR* first, LONG* firstCount,
                         PUCHAR* second, LONG* secondCount) {
    const LONG readIndex = LoadPeerIndex(ring->readIndex);
    const LONG writeIndex = LoadOwnIndex(ring->writeIndex);
    const LONG granted = Grant(count, ring->size - FillOf(ring, writeIndex, readIndex));
    SplitRegions(ring, writeIndex, granted, first, firstCount, second, secondCount);
    return granted;
}

LONG ReadRingBuffer(WdmAudioRingBuffer* ring, PVOID destination, LONG count) {
    PUCHAR first = nullptr;
    PUCHAR second = nullptr;
    LONG firstCount = 0;
    LONG secondCount = 0;
    const LONG granted = GetRingReadRegions(ring, count, &first, &firstCount, &second, &secondCount);
    if (granted > 0) {
        const SIZE_T firstBytes = ElementBytes(ring, firstCount);
        std::memcpy(destination, first, firstBytes);
        if (secondCount > 0) {
            std::memcpy(static_cast<PUCHAR>(destination) + firstBytes, second,
                        ElementBytes(ring, secondCount));
        }
        AdvanceReadIndex(ring, granted);
    }
    return granted;
}

LONG WriteRingBuffer(WdmAudioRingBuffer* ring, const VOID* source, LONG count) {
    PUCHAR first = nullptr;
    PUCHAR second = nullptr;
    LONG firstCount = 0;
    LONG secondCount = 0;
    const LONG granted = GetRingWriteRegions(ring, count, &first, &firstCount, &second, &secondCount);
    if (granted > 0) {
        const SIZE_T firstBytes = ElementBytes(ring, firstCount);
        std::memcpy(first, source, firstBytes);
        if (secondCount > 0) {
            std::memcpy(second, static_cast<const UCHAR*>(source) + firstBytes,
                        ElementBytes(ring, secondCount));
        }
        AdvanceWriteIndex(ring, granted);
    }
    return granted;
}

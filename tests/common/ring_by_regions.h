// What the drivers' callers do by hand with a ring: take the regions, copy the elements, and only then
// advance their own index by the granted count. The tests run these beside the copying routines.
#pragma once

#include "common/wdm_ring_buffer.h"

#include <cstddef>
#include <cstring>

inline LONG WriteByRegions(WdmAudioRingBuffer* ring, const UCHAR* source, LONG count) {
    PUCHAR first = nullptr;
    PUCHAR second = nullptr;
    LONG firstCount = 0;
    LONG secondCount = 0;
    const LONG granted = GetRingWriteRegions(ring, count, &first, &firstCount, &second, &secondCount);
    const size_t firstBytes = static_cast<size_t>(firstCount) * ring->elementSize;
    if (firstCount > 0) {
        std::memcpy(first, source, firstBytes);
    }
    if (secondCount > 0) {
        std::memcpy(second, source + firstBytes, static_cast<size_t>(secondCount) * ring->elementSize);
    }
    AdvanceWriteIndex(ring, granted);
    return granted;
}

inline LONG ReadByRegions(WdmAudioRingBuffer* ring, UCHAR* destination, LONG count) {
    PUCHAR first = nullptr;
    PUCHAR second = nullptr;
    LONG firstCount = 0;
    LONG secondCount = 0;
    const LONG granted = GetRingReadRegions(ring, count, &first, &firstCount, &second, &secondCount);
    const size_t firstBytes = static_cast<size_t>(firstCount) * ring->elementSize;
    if (firstCount > 0) {
        std::memcpy(destination, first, firstBytes);
    }
    if (secondCount > 0) {
        std::memcpy(destination + firstBytes, second, static_cast<size_t>(secondCount) * ring->elementSize);
    }
    AdvanceReadIndex(ring, granted);
    return granted;
}

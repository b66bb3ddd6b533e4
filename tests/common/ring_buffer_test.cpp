// Single-threaded behaviour of the WdmAudioRingBuffer routines: set-up, counts, regions, the copying
// routines and long runs that wrap the indices many times.
#include "common/wdm_ring_buffer.h"
#include "tests/common/ring_by_regions.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// A ring over its own storage, with one guard byte past the end to catch overruns.
struct TestRing {
    // Differs from the 0xCC fill and from the data the tests put next to it, so a write that runs
    // one byte past the last slot shows in GuardIntact.
    static constexpr UCHAR kGuard = 0xEE;

    // The storage is elementSize * count bytes plus the guard, and only the first part belongs to
    // the ring. A constructor cannot use ASSERT_EQ, which returns from the function, so a failed
    // set-up is reported here and the test body still runs.
    TestRing(LONG elementSize, LONG count, LONG channels = 1, LONG bytesPerSample = 4)
        : storage(static_cast<size_t>(elementSize) * count + 1, 0xCC) {
        storage.back() = kGuard;
        EXPECT_EQ(InitRingBuffer(&ring, elementSize, count, storage.data(), channels, bytesPerSample), 0);
    }

    // Stores the indices as given, with no masking. Callers pass values from 0 to 2 * size - 1,
    // the range the ring itself keeps, so a test can start from a state that would otherwise take
    // many reads and writes to reach.
    void SetIndices(LONG writeIndex, LONG readIndex) {
        ring.writeIndex = writeIndex;
        ring.readIndex = readIndex;
    }

    // Takes a slot, not an index: in a 16-element ring index 22 must be passed as slot 6. The
    // product is a byte offset, so slot 12 of a 3-byte ring starts at byte 36.
    PUCHAR Slot(LONG slot) { return storage.data() + static_cast<size_t>(slot) * ring.elementSize; }
    bool GuardIntact() const { return storage.back() == kGuard; }

    // The ring keeps pointers into this vector, so it must not be resized once the constructor has
    // run.
    std::vector<UCHAR> storage;
    WdmAudioRingBuffer ring{};
};

// Every field starts as a non-zero pattern, so a field that set-up fails to write cannot pass for
// a correct zero.
WdmAudioRingBuffer PatternRecord() {
    WdmAudioRingBuffer record;
    std::memset(&record, 0x5A, sizeof record);
    return record;
}

TEST(RingBufferInit, RejectsCountsThatAreNotPowersOfTwoAndLeavesTheRecordAsItWas) {
    // INT_MIN has only its sign bit set and so looks like a power of two by its bits, yet it has
    // to be rejected like the other negative counts.
    const LONG rejected[] = {1000, 3, 6, 48000, -16, -1, INT_MIN};
    UCHAR storage[64];
    for (LONG count : rejected) {
        WdmAudioRingBuffer record = PatternRecord();
        const WdmAudioRingBuffer before = record;
        EXPECT_EQ(InitRingBuffer(&record, 4, count, storage, 2, 4), -1) << "count " << count;
        // Comparing the whole record means the count has to be checked before the first field is
        // stored.
        EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0) << "count " << count;
    }
}

TEST(RingBufferInit, AcceptsPowersOfTwoAndSetsEveryField) {
    struct Case {
        LONG count;
        LONG indexMask;
        LONG slotMask;
    };
    // indexMask is 2 * count - 1 and slotMask is count - 1: a count of 16 gives 31 and 15. The
    // indices run over two laps so that a full ring (16 apart) can be told from an empty one (0
    // apart).
    const Case cases[] = {{1, 1, 0}, {16, 31, 15}, {512, 1023, 511}, {32768, 65535, 32767}};
    for (const Case& c : cases) {
        std::vector<UCHAR> storage(static_cast<size_t>(c.count) * 4, 0xCC);
        WdmAudioRingBuffer record = PatternRecord();
        // Channels and bytes per sample get different values, 2 and 3, so that swapped arguments
        // would show.
        ASSERT_EQ(InitRingBuffer(&record, 4, c.count, storage.data(), 2, 3), 0) << "count " << c.count;
        EXPECT_EQ(record.size, c.count);
        EXPECT_EQ(record.indexMask, c.indexMask);
        EXPECT_EQ(record.slotMask, c.slotMask);
        EXPECT_EQ(record.elementSize, 4);
        EXPECT_EQ(record.buffer, storage.data());
        EXPECT_EQ(record.bufferEnd, storage.data() + storage.size());
        EXPECT_EQ(record.channels, 2);
        EXPECT_EQ(record.bytesPerSample, 3);
        EXPECT_EQ(record.writeIndex, 0);
        EXPECT_EQ(record.readIndex, 0);
        EXPECT_EQ(record.consumedFlag, 0);
        EXPECT_EQ(record.writerBusy, 0);
        EXPECT_EQ(GetRingFillCount(&record), 0);
        EXPECT_EQ(GetRingFreeCount(&record), c.count);
        // The storage is neither cleared nor written.
        for (UCHAR b : storage) {
            ASSERT_EQ(b, 0xCC);
        }
    }
}

// With a count of 0 both masks come out as -1 (2 * 0 - 1 and 0 - 1) and the end of the buffer
// equals its start. The size of 0 is then what has to hold every grant at nothing.
TEST(RingBufferInit, ZeroCountPassesAsAPowerOfTwoAndGrantsNothing) {
    UCHAR storage[4] = {1, 2, 3, 4};
    WdmAudioRingBuffer record = PatternRecord();
    ASSERT_EQ(InitRingBuffer(&record, 4, 0, storage, 1, 4), 0);
    EXPECT_EQ(record.size, 0);
    EXPECT_EQ(record.indexMask, -1);
    EXPECT_EQ(record.slotMask, -1);
    EXPECT_EQ(record.bufferEnd, storage);
    EXPECT_EQ(GetRingFillCount(&record), 0);
    EXPECT_EQ(GetRingFreeCount(&record), 0);

    UCHAR out[4] = {};
    EXPECT_EQ(WriteRingBuffer(&record, out, 4), 0);
    EXPECT_EQ(ReadRingBuffer(&record, out, 4), 0);
    ClearRingBuffer(&record);
    // The source was all zeroes and a clear writes zeroes, so the 1 would be lost if either had
    // touched the storage.
    EXPECT_EQ(storage[0], 1);
}

TEST(RingBufferCounts, FillAndFreeFollowTheIndicesModuloTwiceTheSize) {
    struct Case {
        LONG writeIndex;
        LONG readIndex;
        LONG fill;
    };
    // The expected fill is (write - read) modulo 32, bounded by 16. For {2, 20} that is -18 modulo
    // 32 = 14; for {31, 0} it is 31, cut to 16.
    const Case cases[] = {
        {16, 0, 16},               // full: write a whole lap ahead
        {0, 16, 16},               // full, read index on the second lap
        {5, 5, 0},                 // empty
        {31, 31, 0},               // empty at the top of the index range
        {22, 12, 10}, {2, 20, 14}, // write index wrapped past 2*size
        {31, 0, 16},               // indices that disagree (a flush racing the reader): bounded by the size
    };
    TestRing t(4, 16);
    for (const Case& c : cases) {
        t.SetIndices(c.writeIndex, c.readIndex);
        EXPECT_EQ(GetRingFillCount(&t.ring), c.fill) << "w " << c.writeIndex << " r " << c.readIndex;
        // Free is the size less the bounded fill, so it stays at 0 and does not go negative when
        // the indices disagree.
        EXPECT_EQ(GetRingFreeCount(&t.ring), 16 - c.fill) << "w " << c.writeIndex << " r " << c.readIndex;
    }
}

TEST(RingBufferCounts, AdvancesAreMaskedAndMoveOnlyTheirOwnIndex) {
    TestRing t(4, 16);
    t.SetIndices(30, 7);
    // 30 + 5 = 35, which the index mask of 31 brings back to 3.
    AdvanceWriteIndex(&t.ring, 5);
    EXPECT_EQ(t.ring.writeIndex, 3);
    EXPECT_EQ(t.ring.readIndex, 7);

    t.SetIndices(9, 31);
    AdvanceReadIndex(&t.ring, 1);
    EXPECT_EQ(t.ring.readIndex, 0);
    EXPECT_EQ(t.ring.writeIndex, 9);

    AdvanceReadIndex(&t.ring, 0);
    EXPECT_EQ(t.ring.readIndex, 0);
}

// Regions of a 16-element ring with 3-byte elements (an element size that is not a power of two shows
// a slot computed in the wrong unit).
struct RegionCase {
    const char* name;
    bool write;
    LONG writeIndex;
    LONG readIndex;
    LONG request;
    LONG granted;
    // The index modulo 16, expected even when nothing is granted: a read index of 28 gives slot
    // 12.
    LONG firstSlot;
    // The smaller of the grant and the slots left before the end. From slot 12 that is at most 16
    // - 12 = 4, and the rest of the grant goes to secondCount.
    LONG firstCount;
    LONG secondCount;
};

// Reads are bounded by the fill and writes by the free count. In the last row the indices are 30
// apart, so the fill counts as 16 and nothing may be written, though the first region still points
// at slot 30 modulo 16 = 14.
const RegionCase kRegionCases[] = {
    {"read wraps at the end", false, 22, 12, 10, 10, 12, 4, 6},
    {"read cut to the fill", false, 22, 12, 20, 10, 12, 4, 6},
    {"read inside one region", false, 22, 12, 4, 4, 12, 4, 0},
    {"read up to the last slot", false, 16, 12, 4, 4, 12, 4, 0},
    {"read on the second lap", false, 6, 28, 10, 10, 12, 4, 6},
    {"read of a full ring", false, 16, 0, 100, 16, 0, 16, 0},
    {"read of an empty ring", false, 5, 5, 8, 0, 5, 0, 0},
    {"negative read request", false, 22, 12, -3, 0, 12, 0, 0},
    {"read with disagreeing indices", false, 30, 0, 20, 16, 0, 16, 0},
    {"write cut to the free count", true, 12, 0, 10, 4, 12, 4, 0},
    {"write wraps at the end", true, 12, 6, 10, 10, 12, 4, 6},
    {"write into an empty ring on the second lap", true, 16, 16, 16, 16, 0, 16, 0},
    {"write into a full ring", true, 16, 0, 1, 0, 0, 0, 0},
    {"negative write request", true, 12, 6, -1, 0, 12, 0, 0},
    {"write with disagreeing indices", true, 30, 0, 4, 0, 14, 0, 0},
};

TEST(RingBufferRegions, FollowTheSlotTheGrantAndTheEndOfTheStorage) {
    for (const RegionCase& c : kRegionCases) {
        SCOPED_TRACE(c.name);
        TestRing t(3, 16);
        t.SetIndices(c.writeIndex, c.readIndex);
        PUCHAR first = nullptr;
        PUCHAR second = reinterpret_cast<PUCHAR>(&t); // must be overwritten
        // Neither count can come out as -99, so an output left unset fails the checks below, also
        // when the right answer is 0.
        LONG firstCount = -99;
        LONG secondCount = -99;
        const LONG granted =
            c.write ? GetRingWriteRegions(&t.ring, c.request, &first, &firstCount, &second, &secondCount)
                    : GetRingReadRegions(&t.ring, c.request, &first, &firstCount, &second, &secondCount);
        EXPECT_EQ(granted, c.granted);
        EXPECT_EQ(first, t.Slot(c.firstSlot));
        EXPECT_EQ(firstCount, c.firstCount);
        EXPECT_EQ(secondCount, c.secondCount);
        // A grant that fits in one region must store a null second pointer, not leave the caller's
        // old one there.
        EXPECT_EQ(second, c.secondCount > 0 ? t.Slot(0) : nullptr);
        EXPECT_EQ(firstCount + secondCount, granted);
        // Taking regions moves no index.
        EXPECT_EQ(t.ring.writeIndex, c.writeIndex);
        EXPECT_EQ(t.ring.readIndex, c.readIndex);
    }
}

TEST(RingBufferRegions, ByteOffsetMovesOnlyTheFirstRegion) {
    // Stereo ring of 4-byte samples, 16 samples = 8 frames; offset 4 is the right channel.
    TestRing t(4, 16, 2, 4);
    PUCHAR first = nullptr;
    PUCHAR second = nullptr;
    LONG firstCount = 0;
    LONG secondCount = 0;

    t.SetIndices(22, 12); // wraps: 4 + 6
    // The request and the counts are in elements, here single samples, while the last argument is
    // in bytes.
    EXPECT_EQ(GetRingReadRegionsAt(&t.ring, 10, &first, &firstCount, &second, &secondCount, 4), 10);
    EXPECT_EQ(first, t.Slot(12) + 4);
    // The count is not reduced by the offset; it still covers slots 12 to 15. A caller stepping by
    // whole frames of two samples from the shifted pointer takes slots 13 and 15.
    EXPECT_EQ(firstCount, 4);
    EXPECT_EQ(second, t.Slot(0));
    EXPECT_EQ(secondCount, 6);

    t.SetIndices(8, 2); // one region
    EXPECT_EQ(GetRingReadRegionsAt(&t.ring, 6, &first, &firstCount, &second, &secondCount, 4), 6);
    EXPECT_EQ(first, t.Slot(2) + 4);
    EXPECT_EQ(firstCount, 6);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(secondCount, 0);
}

TEST(RingBufferResetAndClear, NullRingIsIgnored) {
    ResetRingBuffer(nullptr);
    ClearRingBuffer(nullptr);
}

TEST(RingBufferResetAndClear, ResetEmptiesAndKeepsTheBytesClearZeroesAndKeepsTheIndices) {
    TestRing t(2, 8);
    const UCHAR data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Starting at slot 3 makes the full write wrap: elements 0 to 4 go to slots 3 to 7, and 5 to 7
    // to slots 0 to 2.
    t.SetIndices(3, 3);
    ASSERT_EQ(WriteRingBuffer(&t.ring, data, 8), 8);
    // Set by hand to show that a reset leaves this flag alone.
    t.ring.consumedFlag = 1;

    ResetRingBuffer(&t.ring);
    EXPECT_EQ(t.ring.readIndex, 0);
    EXPECT_EQ(t.ring.writeIndex, 0);
    EXPECT_EQ(GetRingFillCount(&t.ring), 0);
    EXPECT_EQ(t.ring.consumedFlag, 1);
    EXPECT_EQ(t.storage[6], 1); // slot 3 still holds the first element written
    EXPECT_EQ(t.storage[7], 2);

    // Indices that differ and are not zero, so a clear that also reset them would be noticed.
    t.SetIndices(11, 4);
    ClearRingBuffer(&t.ring);
    EXPECT_EQ(t.ring.writeIndex, 11);
    EXPECT_EQ(t.ring.readIndex, 4);
    // The bound leaves out the last byte, which is the guard and must not be zeroed.
    for (size_t i = 0; i + 1 < t.storage.size(); ++i) {
        ASSERT_EQ(t.storage[i], 0) << "byte " << i;
    }
    EXPECT_TRUE(t.GuardIntact());
}

TEST(RingBufferCopies, AreCutToFillAndFreeAndKeepOrderAcrossTheWrap) {
    TestRing t(4, 16);
    t.SetIndices(12, 6); // fill 6, free 10, write slot 12
    std::vector<uint32_t> source(20);
    for (size_t i = 0; i < source.size(); ++i) {
        source[i] = 0xA0000000u + static_cast<uint32_t>(i);
    }
    EXPECT_EQ(WriteRingBuffer(&t.ring, source.data(), 20), 10);
    EXPECT_EQ(t.ring.writeIndex, 22);
    EXPECT_EQ(GetRingFreeCount(&t.ring), 0);
    EXPECT_EQ(WriteRingBuffer(&t.ring, source.data(), 1), 0);
    EXPECT_EQ(t.ring.writeIndex, 22);

    // Elements 0..3 went to slots 12..15, 4..9 to slots 0..5.
    uint32_t slot12 = 0;
    uint32_t slot0 = 0;
    std::memcpy(&slot12, t.Slot(12), 4);
    std::memcpy(&slot0, t.Slot(0), 4);
    EXPECT_EQ(slot12, source[0]);
    EXPECT_EQ(slot0, source[4]);

    // Those 6 elements existed only through SetIndices and were never written, so the read starts
    // after them.
    t.SetIndices(22, 12); // drop the 6 older elements: fill 10 from slot 12
    std::vector<uint32_t> out(32, 0);
    EXPECT_EQ(ReadRingBuffer(&t.ring, out.data(), 32), 10);
    EXPECT_EQ(t.ring.readIndex, 22);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(out[i], source[i]) << "element " << i;
    }
    // The output is longer than the grant, and the element after the tenth must stay untouched.
    EXPECT_EQ(out[10], 0u);
    EXPECT_EQ(ReadRingBuffer(&t.ring, out.data(), 1), 0);
    EXPECT_EQ(ReadRingBuffer(&t.ring, out.data(), -5), 0);
    EXPECT_EQ(t.ring.readIndex, 22);
    EXPECT_TRUE(t.GuardIntact());
}

// Many laps with chunk sizes that are often larger than the ring, alternating the copying routines
// with callers' hand-filled regions, checking every element and the index invariants on the way.
TEST(RingBufferCopies, ManyLapsKeepEveryElementInOrder) {
    constexpr LONG kElement = 3;
    constexpr LONG kCount = 8;
    TestRing t(kElement, kCount);
    std::mt19937 random(1234);
    // Includes requests of 0 and requests above the 8 elements the ring can hold.
    std::uniform_int_distribution<int> chunk(0, 11);

    // Running totals of elements accepted and returned. Their difference must equal the fill after
    // each step.
    uint32_t written = 0;
    uint32_t read = 0;
    // The factor 7 is odd, so a byte value comes back only after 256 elements, far more than the
    // ring holds; a stale or skipped element therefore shows.
    auto elementByte = [](uint32_t element, int byte) { return static_cast<UCHAR>(element * 7 + byte * 61); };

    for (int step = 0; step < 20000; ++step) {
        const LONG wantWrite = chunk(random);
        std::vector<UCHAR> source(static_cast<size_t>(wantWrite) * kElement);
        for (LONG e = 0; e < wantWrite; ++e) {
            for (int b = 0; b < kElement; ++b) {
                // Numbering starts from the accepted total, so elements cut from one request are
                // made again for the next.
                source[static_cast<size_t>(e) * kElement + b] = elementByte(written + e, b);
            }
        }
        // Taken before the write, because the write changes it.
        const LONG free = GetRingFreeCount(&t.ring);
        // Writes alternate by 2 and reads by 3, so every six steps cover all four pairings of
        // copying routine and hand-filled regions.
        const LONG put = step % 2 == 0 ? WriteRingBuffer(&t.ring, source.data(), wantWrite)
                                       : WriteByRegions(&t.ring, source.data(), wantWrite);
        ASSERT_EQ(put, wantWrite < free ? wantWrite : free) << "step " << step;
        written += put;

        const LONG wantRead = chunk(random);
        std::vector<UCHAR> out(static_cast<size_t>(wantRead) * kElement);
        const LONG fill = GetRingFillCount(&t.ring);
        const LONG got = step % 3 == 0 ? ReadByRegions(&t.ring, out.data(), wantRead)
                                       : ReadRingBuffer(&t.ring, out.data(), wantRead);
        ASSERT_EQ(got, wantRead < fill ? wantRead : fill) << "step " << step;
        for (LONG e = 0; e < got; ++e) {
            for (int b = 0; b < kElement; ++b) {
                ASSERT_EQ(out[static_cast<size_t>(e) * kElement + b], elementByte(read + e, b))
                    << "element " << read + e << " byte " << b;
            }
        }
        read += got;

        ASSERT_GE(t.ring.writeIndex, 0);
        ASSERT_LT(t.ring.writeIndex, 2 * kCount);
        ASSERT_GE(t.ring.readIndex, 0);
        ASSERT_LT(t.ring.readIndex, 2 * kCount);
        ASSERT_EQ(static_cast<uint32_t>(GetRingFillCount(&t.ring)), written - read);
    }
    EXPECT_GT(read, 20000u * 2); // the indices went round many times
    EXPECT_TRUE(t.GuardIntact());
}

} // namespace

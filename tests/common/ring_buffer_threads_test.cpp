// One writer thread and one reader thread on a ring with no lock between them, as the drivers run it:
// a numbered sequence in random chunks, written and read both through the copying routines and
// through hand-filled regions. The reader checks order and that nothing is lost; under the thread
// sanitizer the run also checks the publishing order of the indices against the element copies.
#include "common/wdm_ring_buffer.h"
#include "tests/common/ring_by_regions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <thread>
#include <vector>

namespace {

struct ThreadCase {
    const char* name;
    LONG elementSize; // bytes; the sequence number's low bytes fill the element
    LONG count;
    uint32_t elements; // elements sent through the ring
    int maxChunk;      // largest request of either side
};

void PrintTo(const ThreadCase& c, std::ostream* os) {
    *os << c.name;
}

// Byte b of element number i: the bytes of i, then those of ~i, so a lost or repeated element shows
// in every element size; a 1-byte element mixes in the higher bits so that the pattern is not plainly
// periodic.
UCHAR ElementByte(uint32_t i, LONG b, LONG elementSize) {
    UCHAR value = static_cast<UCHAR>(i ^ (i >> 8) ^ (i >> 16));
    if (elementSize > 1) {
        value = b < 4 ? static_cast<UCHAR>(i >> (8 * b)) : static_cast<UCHAR>(~i >> (8 * (b % 4)));
    }
    return value;
}

void FillElements(std::vector<UCHAR>& bytes, uint32_t firstElement, LONG count, LONG elementSize) {
    for (LONG e = 0; e < count; ++e) {
        for (LONG b = 0; b < elementSize; ++b) {
            bytes[static_cast<size_t>(e) * elementSize + b] = ElementByte(firstElement + e, b, elementSize);
        }
    }
}

class RingBufferThreads : public testing::TestWithParam<ThreadCase> {};

TEST_P(RingBufferThreads, WriterAndReaderKeepOrderAndLoseNothing) {
    const ThreadCase c = GetParam();
    std::vector<UCHAR> storage(static_cast<size_t>(c.elementSize) * c.count);
    WdmAudioRingBuffer ring{};
    ASSERT_EQ(InitRingBuffer(&ring, c.elementSize, c.count, storage.data(), 1, c.elementSize), 0);

    std::thread writer([&] {
        std::mt19937 random(7);
        std::uniform_int_distribution<int> chunk(1, c.maxChunk);
        std::vector<UCHAR> source(static_cast<size_t>(c.maxChunk) * c.elementSize);
        uint32_t sent = 0;
        bool byRegions = false;
        while (sent < c.elements) {
            LONG want = chunk(random);
            if (want > static_cast<LONG>(c.elements - sent)) {
                want = static_cast<LONG>(c.elements - sent);
            }
            FillElements(source, sent, want, c.elementSize);
            const LONG put = byRegions ? WriteByRegions(&ring, source.data(), want)
                                       : WriteRingBuffer(&ring, source.data(), want);
            byRegions = !byRegions;
            // What was not granted is offered again with the next request, from the next element on.
            sent += static_cast<uint32_t>(put);
            if (put == 0) {
                std::this_thread::yield();
            }
        }
    });

    std::mt19937 random(11);
    std::uniform_int_distribution<int> chunk(1, c.maxChunk);
    std::vector<UCHAR> out(static_cast<size_t>(c.maxChunk) * c.elementSize);
    uint32_t received = 0;
    uint32_t firstBad = UINT32_MAX;
    bool byRegions = true;
    while (received < c.elements) {
        const LONG want = chunk(random);
        const LONG got =
            byRegions ? ReadByRegions(&ring, out.data(), want) : ReadRingBuffer(&ring, out.data(), want);
        byRegions = !byRegions;
        for (LONG e = 0; e < got && firstBad == UINT32_MAX; ++e) {
            for (LONG b = 0; b < c.elementSize; ++b) {
                if (out[static_cast<size_t>(e) * c.elementSize + b] !=
                    ElementByte(received + e, b, c.elementSize)) {
                    firstBad = received + e;
                    break;
                }
            }
        }
        received += static_cast<uint32_t>(got);
        if (firstBad != UINT32_MAX) {
            break;
        }
        if (got == 0) {
            std::this_thread::yield();
        }
    }
    if (firstBad != UINT32_MAX) {
        // Let the writer finish: drain whatever it still sends.
        while (received < c.elements) {
            received += static_cast<uint32_t>(ReadRingBuffer(&ring, out.data(), c.maxChunk));
            std::this_thread::yield();
        }
    }
    writer.join();

    EXPECT_EQ(firstBad, UINT32_MAX) << "first element out of order or corrupted";
    EXPECT_EQ(received, c.elements);
    EXPECT_EQ(GetRingFillCount(&ring), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, RingBufferThreads,
                         testing::Values(ThreadCase{"samples", 4, 1024, 4u << 20, 300},
                                         ThreadCase{"bytes", 1, 16, 1u << 20, 24},
                                         ThreadCase{"frames", 8, 64, 1u << 20, 100}),
                         [](const testing::TestParamInfo<ThreadCase>& info) { return info.param.name; });

} // namespace

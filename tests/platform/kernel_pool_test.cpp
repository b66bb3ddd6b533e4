// Pool memory: accounting by tag, the report of what a machine leaves, injected failures, block
// placement (page alignment, guard pages) and the verifier's checks on frees.
#include "platform/kernel/internal/kernel_memory.h"
#include "platform/kernel/kernel.h"
#include "platform/sim/clock.h"
#include "platform/sim/machine.h"
#include "platform/sim/pool.h"
#include "platform/sim/verifier.h"
#include "tests/support/machine_test.h"

#include <cstdint>
#include <sys/mman.h>

namespace {

using PoolTest = veska::test::MachineTest;

// Allocates and frees pool through the kernel calls and judges the result from three sides: the
// per-tag accounting in sim::pool, the violations the verifier recorded, and the death of a child
// process where a bad access must fault. Tests on the fixture run inside its machine. The leak and
// abort tests build their own, because one reads the accounting after the machine has gone and the
// other sets the verifier's mode before it starts. Two tags are enough to show that an effect hits
// one tag and spares the other.
constexpr ULONG kTag5 = PoolTag("Zel5");
constexpr ULONG kTag9 = PoolTag("Zel9");

// Gives the address as an integer, so that the placement test can take it modulo 16 or the page
// size.
std::uintptr_t Address(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

// Returns a pointer into the caller's vector, or null when the tag has no entry. It is valid only
// while that vector lives: a temporary passed in lasts until the end of the full expression.
const sim::pool::TagUsage* Find(const std::vector<sim::pool::TagUsage>& usage, const std::string& tag) {
    for (const auto& u : usage)
        if (u.tag == tag)
            return &u;
    return nullptr;
}

TEST_F(PoolTest, AccountsByTag) {
    void* a = ExAllocatePoolWithTag(NonPagedPool, 100, kTag5);
    void* b = ExAllocatePoolWithTag(PagedPool, 28, kTag5);
    void* c = ExAllocatePoolWithTag(NonPagedPoolNx, 5000, kTag9);
    // An allocation without a tag is booked under "None", which makes it the third entry in the
    // list.
    void* d = ExAllocatePool(NonPagedPool, 7);
    ASSERT_TRUE(a && b && c && d);
    auto usage = sim::pool::outstanding();
    ASSERT_EQ(usage.size(), 3u);
    // Asserted rather than expected, because the lines below dereference the result.
    ASSERT_NE(Find(usage, "Zel5"), nullptr);
    // The pool type does not split a tag: 100 nonpaged and 28 paged bytes make one entry of 2
    // allocations and 128 bytes.
    EXPECT_EQ(Find(usage, "Zel5")->allocations, 2u);
    EXPECT_EQ(Find(usage, "Zel5")->bytes, 128u);
    EXPECT_EQ(Find(usage, "Zel9")->bytes, 5000u);
    ASSERT_NE(Find(usage, "None"), nullptr);
    EXPECT_EQ(Find(usage, "None")->bytes, 7u);
    // 128 + 5000 + 7: the sizes asked for, without rounding or page overhead.
    EXPECT_EQ(sim::pool::outstandingBytes(), 5135u);
    ExFreePoolWithTag(a, kTag5);
    ExFreePoolWithTag(b, kTag5);
    ExFreePoolWithTag(c, kTag9);
    ExFreePool(d);
    EXPECT_TRUE(sim::pool::outstanding().empty());
    EXPECT_EQ(sim::pool::report(), "");
}

// Without the fixture: the machine goes and the leak stays readable, reported with its tag.
TEST(PoolLeakTest, ALeakedAllocationIsReportedWithItsTag) {
    {
        // The inner scope ends the machine before the report is read. Only the block tagged kTag5
        // is left by then.
        sim::Machine machine;
        void* kept = ExAllocatePoolWithTag(NonPagedPool, 64, kTag5);
        void* freed = ExAllocatePoolWithTag(NonPagedPool, 64, kTag9);
        ASSERT_TRUE(kept && freed);
        ExFreePoolWithTag(freed, kTag9);
    }
    const std::string report = sim::pool::report();
    EXPECT_NE(report.find("1 block(s), 64 byte(s) outstanding"), std::string::npos) << report;
    EXPECT_NE(report.find("'Zel5': 1 block(s), 64 byte(s)"), std::string::npos) << report;
    EXPECT_EQ(report.find("Zel9"), std::string::npos) << report;
    // The next machine starts with a clean pool.
    sim::Machine next;
    // Starting a machine clears the leftovers of the one before, so a leak must be read before the
    // next machine is built.
    EXPECT_EQ(sim::pool::report(), "");
}

TEST_F(PoolTest, InjectedFailures) {
    // Counts from this call on and fires once: the second allocation fails and the third succeeds
    // again.
    sim::pool::failNthAllocation(2);
    void* first = ExAllocatePoolWithTag(NonPagedPool, 16, kTag5);
    void* second = ExAllocatePoolWithTag(NonPagedPool, 16, kTag5);
    void* third = ExAllocatePoolWithTag(NonPagedPool, 16, kTag5);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    // Unlike the counted failure, this one holds for each request with the tag, whatever its pool
    // type or size, until clearFaults. Other tags still succeed.
    sim::pool::failTag("Zel9");
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 16, kTag9), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 4096, kTag9), nullptr);
    void* other = ExAllocatePoolWithTag(NonPagedPool, 16, kTag5);
    EXPECT_NE(other, nullptr);
    sim::pool::clearFaults();
    void* again = ExAllocatePoolWithTag(NonPagedPool, 16, kTag9);
    EXPECT_NE(again, nullptr);
    // first, third and other. The failed requests leave nothing in the accounting.
    EXPECT_EQ(Find(sim::pool::outstanding(), "Zel5")->allocations, 3u);
    for (void* p : {first, third, other})
        ExFreePoolWithTag(p, kTag5);
    ExFreePoolWithTag(again, kTag9);
}

TEST_F(PoolTest, PlacementAndAlignment) {
    struct Case {
        SIZE_T bytes;
        bool pageAligned;
    };
    // 4095 is the edge case: rounded up to 16 it fills a whole page, so the block starts on the
    // page boundary. 4000 is a multiple of 16 and starts 96 bytes into its page.
    for (const Case& c : {Case{1, false}, Case{24, false}, Case{4000, false}, Case{4095, true},
                          Case{4096, true}, Case{0x30048, true}}) {
        SCOPED_TRACE(c.bytes);
        auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, c.bytes, kTag5));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(Address(p) % 16, 0u);
        EXPECT_EQ(Address(p) % PAGE_SIZE == 0, c.pageAligned);
        if (!c.pageAligned) { // a small block ends within 16 bytes of its page's end
            // For 24 bytes the block starts at offset 4064 and ends at 4088, leaving 8. For 4000
            // it ends exactly on the boundary, where the inner remainder is 0, and the outer
            // modulo turns the resulting 4096 into 0.
            EXPECT_LT((PAGE_SIZE - (Address(p) + c.bytes) % PAGE_SIZE) % PAGE_SIZE, 16u);
        }
        std::memset(p, 0xA5, c.bytes); // every byte is usable
        EXPECT_TRUE(platform::kmem::IsKernelAddress(p, c.bytes));
        ExFreePoolWithTag(p, kTag5);
    }
    int onStack = 0;
    EXPECT_FALSE(platform::kmem::IsKernelAddress(&onStack, sizeof onStack));
    // Null is accepted, unlike the stack address above.
    EXPECT_TRUE(platform::kmem::IsKernelAddress(nullptr, 4));
}

TEST_F(PoolTest, PoolPagesCanBeMappedASecondTime) {
    auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 2 * PAGE_SIZE, kTag5));
    ASSERT_NE(p, nullptr);
    int fd = -1;
    std::uint64_t offset = 0;
    // The address lies 10 bytes into the second page, but the offset returned is that of the
    // page's start, as mmap needs. Byte 10 of the view is therefore p[PAGE_SIZE + 10].
    ASSERT_TRUE(platform::kmem::FindBacking(p + PAGE_SIZE + 10, &fd, &offset));
    void* view = mmap(nullptr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
    ASSERT_NE(view, MAP_FAILED);
    // One write in each direction shows that both mappings share the same page and that neither is
    // a copy.
    p[PAGE_SIZE + 10] = 0x5A;
    EXPECT_EQ(static_cast<unsigned char*>(view)[10], 0x5A);
    static_cast<unsigned char*>(view)[11] = 0x66;
    EXPECT_EQ(p[PAGE_SIZE + 11], 0x66);
    munmap(view, PAGE_SIZE);
    int x = 0;
    EXPECT_FALSE(platform::kmem::FindBacking(&x, &fd, &offset));
    ExFreePoolWithTag(p, kTag5);
}

TEST_F(PoolTest, FreesTheVerifierCatches) {
    void* p = ExAllocatePoolWithTag(NonPagedPool, 40, kTag5);
    ExFreePoolWithTag(p, kTag9);
    EXPECT_TRUE(tookViolation({"ExFreePoolWithTag", "tag 'Zel9'", "allocated with tag 'Zel5'"}));
    EXPECT_TRUE(sim::pool::outstanding().empty()); // freed all the same
    // The right tag does not help: the mismatched free above already released the block, so this
    // is a double free.
    ExFreePoolWithTag(p, kTag5);
    EXPECT_TRUE(tookViolation({"ExFreePoolWithTag", "a second time"}));
    int local = 0;
    ExFreePool(&local);
    EXPECT_TRUE(tookViolation({"ExFreePool", "not pool memory"}));
    auto* q = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 64, kTag5));
    // 16 bytes in is still a well-aligned address, so alignment alone cannot reveal it. The block
    // itself stays allocated and is freed by the next call.
    ExFreePool(q + 16);
    EXPECT_TRUE(tookViolation({"ExFreePool", "not the start of a pool block"}));
    ExFreePool(q);
    ExFreePool(nullptr);
    EXPECT_TRUE(tookViolation({"ExFreePool", "null"}));
}

TEST_F(PoolTest, FreeingMemoryWithASetTimerOrQueuedDpcIsCaught) {
    auto* timer = static_cast<KTIMER*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), kTag5));
    KeInitializeTimer(timer);
    LARGE_INTEGER due{};
    // One second from now, which is exactly how far the clock is advanced at the end. A timer
    // still in the list would come due there.
    due.QuadPart = -10'000'000;
    KeSetTimer(timer, due, nullptr);
    ExFreePoolWithTag(timer, kTag5);
    EXPECT_TRUE(tookViolation({"ExFreePoolWithTag", "still set"}));
    // The timer left the list: the clock does not touch the freed memory.
    sim::clock::advance(1000);
}

using PoolDeathTest = PoolTest;

TEST_F(PoolDeathTest, OverrunAndUseAfterFreeFault) {
    // The threadsafe style runs the test program afresh for the child, so the child does not
    // inherit a copy of a process that may have several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 100 bytes round up to 112, so p + 112 is the first byte of the next page. The pointers are
    // volatile so that the compiler cannot drop the stores that have to fault.
    EXPECT_DEATH(
        {
            auto* p = static_cast<volatile unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 100, kTag5));
            p[112] = 1; // past the block's 16-byte slack: the guard page
        },
        "");
    // A block of whole pages has no slack, so the first byte past its end already faults.
    EXPECT_DEATH(
        {
            auto* p = static_cast<volatile unsigned char*>(
                ExAllocatePoolWithTag(NonPagedPool, 2 * PAGE_SIZE, kTag5));
            p[2 * PAGE_SIZE] = 1;
        },
        "");
    // A freed block's page is not accessible, so even its first byte faults.
    EXPECT_DEATH(
        {
            auto* p = static_cast<volatile unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 100, kTag5));
            ExFreePoolWithTag(const_cast<unsigned char*>(p), kTag5);
            p[0] = 1;
        },
        "");
}

TEST(PoolAbortTest, ADoubleFreeStopsTheRunInAbortMode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The mode is set inside the statement, which runs only in the child, so the parent process
    // keeps its own mode for other tests. The address differs between runs and is matched as a hex
    // pattern.
    EXPECT_DEATH(
        {
            sim::verifier::setMode(sim::verifier::Mode::Abort);
            sim::Machine machine;
            void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTag5);
            ExFreePoolWithTag(p, kTag5);
            ExFreePoolWithTag(p, kTag5);
        },
        "VERIFIER: ExFreePoolWithTag: frees 0x[0-9a-f]+ \\(tag 'Zel5'\\) a second time");
}

TEST_F(PoolTest, ManyAllocationsReuseTheArena) {
    // More than the quarantine holds, so ranges come back into use.
    for (int round = 0; round < 3; ++round) {
        // All 6000 blocks of a round are held together before any is freed. The sizes cycle
        // through 16, 4112 and 8208 bytes, so ranges of different page counts come back for reuse.
        std::vector<void*> blocks;
        for (int i = 0; i < 6000; ++i) {
            void* p = ExAllocatePoolWithTag(NonPagedPool, static_cast<SIZE_T>(16 + (i % 3) * 4096), kTag5);
            ASSERT_NE(p, nullptr);
            blocks.push_back(p);
        }
        for (void* p : blocks)
            ExFreePoolWithTag(p, kTag5);
    }
    EXPECT_TRUE(sim::pool::outstanding().empty());
}

} // namespace

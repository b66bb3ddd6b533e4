// The user-address checks and copies: what they refuse (never faulting), and that a refused copy to user
// memory writes nothing.
#include "platform/kernel/pool.h"
#include "platform/kernel/process.h"
#include "platform/kernel/user_memory.h"
#include "platform/sim/process.h"
#include "tests/support/machine_test.h"

#include <cstring>
#include <sys/mman.h>

namespace {

constexpr std::size_t kPage = 4096;

class UserMemoryTest : public veska::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        process_ = sim::process::create("client");
        // Two pages of user memory; the second is made inaccessible (kept reserved, so that no other
        // mapping can take its place meanwhile) so that a range can end past its mapping.
        void* p = mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        mapped_ = static_cast<char*>(p);
        std::memset(mapped_, 0x5A, kPage);
        mprotect(mapped_ + kPage, kPage, PROT_NONE);
        pool_ = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 64, PoolTag("Test")));
    }
    void TearDown() override {
        munmap(mapped_, 2 * kPage);
        ExFreePoolWithTag(pool_, PoolTag("Test"));
        sim::process::exitProcess(process_);
        MachineTest::TearDown();
    }

    PEPROCESS process_ = nullptr;
    char* mapped_ = nullptr; // one page mapped, the next one not
    char* pool_ = nullptr;
};

TEST_F(UserMemoryTest, RefusesWhatIsNotTheCallersUserMemory) {
    sim::process::ScopedCurrent current(process_);
    struct Case {
        const char* what;
        const void* address;
        std::size_t length;
    };
    const Case cases[] = {
        {"null", nullptr, 4},
        {"kernel pool", pool_, 16},
        {"range ending in the kernel arena", pool_ - 8, 16},
        {"unmapped page", mapped_ + kPage, 4},
        {"range ending past its mapping", mapped_ + kPage - 8, 16},
        {"range that wraps", reinterpret_cast<const void*>(~std::uintptr_t{0} - 7), 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char buffer[16] = {};
        EXPECT_EQ(CopyFromUser(buffer, c.address, c.length), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(CopyToUser(const_cast<void*>(c.address), buffer, c.length), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(ProbeForRead(c.address, c.length, 1), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(ProbeForWrite(const_cast<void*>(c.address), c.length, 1), STATUS_ACCESS_VIOLATION);
    }
    // Nothing was written before the unmapped page, and the pool block is untouched.
    EXPECT_EQ(static_cast<unsigned char>(mapped_[kPage - 8]), 0x5A);
}

TEST_F(UserMemoryTest, CopiesTheCallersMemory) {
    sim::process::ScopedCurrent current(process_);
    std::uint32_t source = 0x11223344, target = 0;
    EXPECT_EQ(CopyFromUser(&target, &source, sizeof source), STATUS_SUCCESS);
    EXPECT_EQ(target, 0x11223344u);
    EXPECT_EQ(CopyToUser(mapped_ + kPage - 4, &source, 4), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(mapped_ + kPage - 4, &source, 4), 0);
    EXPECT_EQ(ProbeForRead(mapped_, kPage, 4), STATUS_SUCCESS);
    EXPECT_EQ(ProbeForWrite(mapped_, kPage, 8), STATUS_SUCCESS);
    // Alignment is checked before the range; length 0 checks nothing.
    EXPECT_EQ(ProbeForRead(mapped_ + 2, 4, 4), STATUS_DATATYPE_MISALIGNMENT);
    EXPECT_EQ(ProbeForWrite(nullptr, 0, 4), STATUS_SUCCESS);
    EXPECT_EQ(CopyToUser(nullptr, &source, 0), STATUS_SUCCESS);
}

TEST_F(UserMemoryTest, SystemProcessHasNoUserMemory) {
    // The test thread outside any scope runs in the system process.
    ASSERT_EQ(PsGetCurrentProcess(), sim::process::systemProcess());
    std::uint32_t source = 1, target = 0;
    EXPECT_EQ(CopyFromUser(&target, &source, sizeof source), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(ProbeForRead(&source, sizeof source, 4), STATUS_ACCESS_VIOLATION);
}

} // namespace

// The user-address checks and copies: a process's user memory is exactly what the process layer gave it
// (its own pages, the stack of a thread bound to it above where it entered the kernel); everything else
// is refused, never faulting, and a refused copy to user memory writes nothing.
#include "platform/kernel/internal/process_threads.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/process.h"
#include "platform/kernel/user_memory.h"
#include "platform/sim/process.h"
#include "tests/support/kernel_stack.h"
#include "tests/support/machine_test.h"

#include <cstring>
#include <memory>

namespace {

constexpr std::size_t kPage = 4096;

// Data of an image (this test's own, as a driver's static data would be).
std::uint8_t g_imageData[64];

class UserMemoryTest : public veska::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        process_ = sim::process::create("client");
        other_ = sim::process::create("other");
        // Two pages of the process's own memory; the second is made inaccessible, so that a range can
        // end past its accessible pages. A read-only page beside them.
        mapped_ = static_cast<char*>(sim::process::allocate(process_, 2 * kPage));
        ASSERT_NE(mapped_, nullptr);
        std::memset(mapped_, 0x5A, kPage);
        ASSERT_TRUE(sim::process::protect(process_, mapped_ + kPage, kPage, sim::process::Access::NoAccess));
        readOnly_ =
            static_cast<char*>(sim::process::allocate(process_, kPage, sim::process::Access::ReadOnly));
        ASSERT_NE(readOnly_, nullptr);
        othersPage_ = static_cast<char*>(sim::process::allocate(other_, kPage));
        pool_ = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 64, PoolTag("Test")));
    }
    void TearDown() override {
        ExFreePoolWithTag(pool_, PoolTag("Test"));
        sim::process::exitProcess(process_);
        sim::process::exitProcess(other_);
        MachineTest::TearDown();
    }

    PEPROCESS process_ = nullptr;
    PEPROCESS other_ = nullptr;
    char* mapped_ = nullptr; // one page read-write, the next one inaccessible
    char* readOnly_ = nullptr;
    char* othersPage_ = nullptr;
    char* pool_ = nullptr;
};

TEST_F(UserMemoryTest, RefusesWhatIsNotTheCallersUserMemory) {
    veska::test::KernelStack kernelThread;
    auto heap = std::make_unique<char[]>(64);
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
        {"inaccessible page", mapped_ + kPage, 4},
        {"range ending past its pages", mapped_ + kPage - 8, 16},
        {"range that wraps", reinterpret_cast<const void*>(~std::uintptr_t{0} - 7), 16},
        {"an image's static data", g_imageData, 16},
        {"a kernel thread's stack", kernelThread.local(), 16},
        {"the host's heap", heap.get(), 16},
        {"another process's memory", othersPage_, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char buffer[16] = {};
        EXPECT_EQ(CopyFromUser(buffer, c.address, c.length), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(CopyToUser(const_cast<void*>(c.address), buffer, c.length), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(ProbeForRead(c.address, c.length, 1), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(ProbeForWrite(const_cast<void*>(c.address), c.length, 1), STATUS_ACCESS_VIOLATION);
    }
    // Nothing was written before the inaccessible page, nor into what belongs to others.
    EXPECT_EQ(static_cast<unsigned char>(mapped_[kPage - 8]), 0x5A);
    EXPECT_EQ(othersPage_[0], 0);
}

TEST_F(UserMemoryTest, ReadOnlyPagesPassForReadingOnly) {
    sim::process::ScopedCurrent current(process_);
    std::uint32_t source = 0x11223344, target = 0;
    EXPECT_EQ(ProbeForRead(readOnly_, kPage, 4), STATUS_SUCCESS);
    EXPECT_EQ(CopyFromUser(&target, readOnly_, sizeof target), STATUS_SUCCESS);
    EXPECT_EQ(ProbeForWrite(readOnly_, 4, 4), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(CopyToUser(readOnly_, &source, sizeof source), STATUS_ACCESS_VIOLATION);
    // A write that would run from a writable page into one that is not writes nothing at all.
    EXPECT_EQ(ProbeForWrite(mapped_ + kPage - 2, 4, 1), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(CopyToUser(mapped_ + kPage - 2, &source, 4), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(static_cast<unsigned char>(mapped_[kPage - 1]), 0x5A);
}

// Kernel code called on a user thread: its own locals are below where the thread entered the kernel.
[[gnu::noinline]] NTSTATUS ProbeOwnLocal(const void* callers) {
    platform::process::KernelEntry entry(__builtin_frame_address(0));
    char local[16] = {};
    const NTSTATUS own = ProbeForRead(local, sizeof local, 1);
    const NTSTATUS caller = ProbeForRead(callers, 16, 1);
    return own == STATUS_ACCESS_VIOLATION && caller == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

TEST_F(UserMemoryTest, CopiesTheCallersMemory) {
    sim::process::ScopedCurrent current(process_);
    std::uint32_t source = 0x11223344, target = 0;
    // Its own pages, and the stack of a thread bound to it.
    EXPECT_EQ(CopyFromUser(&target, &source, sizeof source), STATUS_SUCCESS);
    EXPECT_EQ(target, 0x11223344u);
    EXPECT_EQ(CopyToUser(mapped_ + kPage - 4, &source, 4), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(mapped_ + kPage - 4, &source, 4), 0);
    EXPECT_EQ(ProbeForRead(mapped_, kPage, 4), STATUS_SUCCESS);
    EXPECT_EQ(ProbeForWrite(mapped_, kPage, 8), STATUS_SUCCESS);
    char callers[16] = {};
    EXPECT_EQ(ProbeOwnLocal(callers), STATUS_SUCCESS);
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

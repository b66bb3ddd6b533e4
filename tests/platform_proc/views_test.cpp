// User views of nonpaged pool: a view is a second mapping of the same pages in the mapping process, gone
// after withdrawal, invisible to other processes; the verifier's rules on who withdraws and frees.
#include "platform/kernel/mdl.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/process.h"
#include "platform/kernel/user_memory.h"
#include "platform/sim/process.h"
#include "tests/support/machine_test.h"

#include <cstring>

namespace {

constexpr ULONG kTag = PoolTag("Blk ");
constexpr std::size_t kBlockBytes = 0x30048; // a buffer whose last 72 bytes are shared with user mode
constexpr std::size_t kSharedOffset = 0x30000;
constexpr ULONG kSharedBytes = 72;

class ViewsTest : public veska::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        a_ = sim::process::create("panel");
        b_ = sim::process::create("host");
        block_ = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, kBlockBytes, kTag));
        ASSERT_NE(block_, nullptr);
        std::memset(block_, 0, kBlockBytes);
    }
    void TearDown() override {
        if (!down_) {
            ExFreePoolWithTag(block_, kTag);
            sim::process::exitProcess(a_);
            sim::process::exitProcess(b_);
        }
        MachineTest::TearDown();
    }

    // Maps the shared part of the block into the current process; answers the user address.
    char* map(PMDL* mdl) {
        *mdl = IoAllocateMdl(block_ + kSharedOffset, kSharedBytes, FALSE, FALSE, nullptr);
        EXPECT_NE(*mdl, nullptr);
        MmBuildMdlForNonPagedPool(*mdl);
        return static_cast<char*>(
            MmMapLockedPagesSpecifyCache(*mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority));
    }
    void unmap(PMDL mdl, char* user) {
        MmUnmapLockedPages(user, mdl);
        IoFreeMdl(mdl);
    }
    char* shared() { return block_ + kSharedOffset; }

    PEPROCESS a_ = nullptr;
    PEPROCESS b_ = nullptr;
    char* block_ = nullptr;
    bool down_ = false; // the test shut the machine down itself
};

TEST_F(ViewsTest, ViewIsASecondMappingOfTheSamePages) {
    sim::process::ScopedCurrent current(a_);
    PMDL mdl = nullptr;
    char* user = map(&mdl);
    ASSERT_NE(user, nullptr);
    EXPECT_NE(user, shared());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(user) % PAGE_SIZE, kSharedOffset % PAGE_SIZE);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), shared());
    EXPECT_EQ(sim::process::viewOwner(user), a_);
    ASSERT_EQ(sim::process::views(a_).size(), 1u);

    // Kernel stores are seen through the view, user stores through the kernel address.
    const std::uint32_t word = 0xCAFE0001;
    std::memcpy(shared() + 8, &word, 4);
    std::uint32_t seen = 0;
    ASSERT_EQ(CopyFromUser(&seen, user + 8, 4), STATUS_SUCCESS);
    EXPECT_EQ(seen, word);
    user[0x44] = 1; // the user side writes its tick word directly
    EXPECT_EQ(shared()[0x44], 1);

    unmap(mdl, user);
    EXPECT_TRUE(sim::process::views(a_).empty());
    // The address is gone: the helpers refuse it instead of faulting.
    EXPECT_EQ(CopyFromUser(&seen, user + 8, 4), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(CopyToUser(user + 8, &word, 4), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(ProbeForRead(user, kSharedBytes, 4), STATUS_ACCESS_VIOLATION);
    // A thread of the owner that still reads or writes the stale address sees zeros, not the kernel's
    // pages, and is not killed.
    EXPECT_EQ(user[8], 0);
    user[0x44] = 2;
    EXPECT_EQ(shared()[0x44], 1);
}

TEST_F(ViewsTest, ViewsBelongToTheirProcess) {
    PMDL mdlA = nullptr, mdlB = nullptr;
    char* userA = nullptr;
    char* userB = nullptr;
    {
        sim::process::ScopedCurrent current(a_);
        userA = map(&mdlA);
    }
    sim::process::runInProcess(b_, [&] { userB = map(&mdlB); });
    ASSERT_NE(userA, nullptr);
    ASSERT_NE(userB, nullptr);
    EXPECT_NE(userA, userB);
    EXPECT_EQ(sim::process::views(a_).size(), 1u);
    EXPECT_EQ(sim::process::views(b_).size(), 1u);
    EXPECT_EQ(mdlB->Process, b_);

    userA[0] = 42; // one set of pages behind both views
    EXPECT_EQ(userB[0], 42);

    std::uint8_t byte = 0;
    {
        // Process A cannot reach B's view, nor B reach A's.
        sim::process::ScopedCurrent current(a_);
        EXPECT_EQ(CopyFromUser(&byte, userB, 1), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(CopyFromUser(&byte, userA, 1), STATUS_SUCCESS);
    }
    sim::process::runInProcess(b_, [&] { EXPECT_EQ(CopyToUser(userA, &byte, 1), STATUS_ACCESS_VIOLATION); });

    // The system thread withdraws each view in its owner's context by attaching to it.
    for (auto [mdl, user] : {std::pair{mdlA, userA}, std::pair{mdlB, userB}}) {
        KAPC_STATE state;
        KeStackAttachProcess(mdl->Process, &state);
        EXPECT_EQ(PsGetCurrentProcess(), mdl->Process);
        unmap(mdl, user);
        KeUnstackDetachProcess(&state);
    }
    EXPECT_EQ(PsGetCurrentProcess(), sim::process::systemProcess());
    EXPECT_EQ(sim::process::live().views, 0u);
}

TEST_F(ViewsTest, MappingAgainGivesAFreshAddress) {
    sim::process::ScopedCurrent current(a_);
    PMDL first = nullptr, second = nullptr;
    char* old = map(&first);
    unmap(first, old);
    char* fresh = map(&second);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(sim::process::views(a_).size(), 1u);
    unmap(second, fresh);
}

TEST_F(ViewsTest, WithdrawingInAnotherProcessIsReported) {
    PMDL mdl = nullptr;
    char* user = nullptr;
    {
        sim::process::ScopedCurrent current(a_);
        user = map(&mdl);
    }
    {
        sim::process::ScopedCurrent current(b_);
        MmUnmapLockedPages(user, mdl);
    }
    EXPECT_TRUE(tookViolation({"MmUnmapLockedPages", "belongs to process"}));
    EXPECT_TRUE(sim::process::views(a_).empty());
    IoFreeMdl(mdl);
}

TEST_F(ViewsTest, LeftoverViewsAreReported) {
    PMDL freed = nullptr, kept = nullptr;
    char* keptUser = nullptr;
    {
        sim::process::ScopedCurrent current(a_);
        map(&freed);
        keptUser = map(&kept);
    }
    // Freeing an MDL with its view mapped is reported; the view is withdrawn.
    IoFreeMdl(freed);
    EXPECT_TRUE(tookViolation({"IoFreeMdl", "still mapped"}));
    EXPECT_EQ(sim::process::views(a_).size(), 1u);
    // A process exiting with a view mapped is reported; the view stays until its MDL's owner withdraws it.
    sim::process::exitProcess(a_);
    EXPECT_TRUE(tookViolation({"ExitProcess", "1 views still mapped"}));
    EXPECT_EQ(sim::process::views(a_).size(), 1u);
    KAPC_STATE state;
    KeStackAttachProcess(a_, &state);
    unmap(kept, keptUser);
    KeUnstackDetachProcess(&state);
}

TEST_F(ViewsTest, ProcessesNotExitedAreReportedAtShutdown) {
    sim::process::create("forgotten");
    ExFreePoolWithTag(block_, kTag);
    block_ = nullptr;
    sim::process::exitProcess(a_);
    sim::process::exitProcess(b_);
    down_ = true;
    shutDownMachine();
    EXPECT_TRUE(tookViolation({"processes left", "'forgotten'", "not exited"}));
    EXPECT_NE(sim::process::report().find("forgotten"), std::string::npos);
}

} // namespace

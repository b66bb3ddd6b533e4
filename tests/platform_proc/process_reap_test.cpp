// Exited processes are reaped once nothing is left in them (views withdrawn, handles closed, threads
// ended): their memory goes and they leave the machine's accounting, however many there were, while
// their records stay valid for whoever still names them.
#include "platform/kernel/mdl.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/process.h"
#include "platform/sim/process.h"
#include "tests/support/machine_test.h"

#include <vector>

namespace {

class ReapTest : public veska::test::MachineTest {};

TEST_F(ReapTest, ManyExitedProcessesLeaveOnlyWhatStillHoldsSomething) {
    // One process exits with a view still mapped (reported): it is kept until the view is withdrawn.
    PEPROCESS holder = sim::process::create("holder");
    void* block = ExAllocatePoolWithTag(NonPagedPool, PAGE_SIZE, PoolTag("Test"));
    PMDL mdl = IoAllocateMdl(block, PAGE_SIZE, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    void* view = nullptr;
    {
        sim::process::ScopedCurrent in(holder);
        view = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    }
    ASSERT_NE(view, nullptr);
    sim::process::exitProcess(holder);
    EXPECT_TRUE(tookViolation({"ExitProcess", "views still mapped"}));

    constexpr int kProcesses = 2000;
    std::vector<PEPROCESS> gone;
    std::vector<void*> memory;
    for (int i = 0; i < kProcesses; ++i) {
        PEPROCESS p = sim::process::create("short-lived");
        memory.push_back(sim::process::allocate(p, PAGE_SIZE));
        sim::process::createEvent(p, false, false, EVENT_ALL_ACCESS); // closed by the exit
        sim::process::exitProcess(p);
        gone.push_back(p);
    }
    EXPECT_EQ(sim::process::live().kept, 1u); // the holder alone
    EXPECT_EQ(sim::process::live().processes, 0u);
    for (int i = 0; i < kProcesses; i += 499) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(sim::process::exited(gone[i])); // the record stays valid
        EXPECT_EQ(sim::process::name(gone[i]), "short-lived");
        EXPECT_EQ(sim::process::viewOwner(memory[i]), nullptr); // its memory went
        EXPECT_EQ(sim::process::handleCount(gone[i]), 0u);
    }
    EXPECT_EQ(sim::process::viewOwner(view), holder);

    KAPC_STATE state;
    KeStackAttachProcess(holder, &state);
    MmUnmapLockedPages(view, mdl);
    KeUnstackDetachProcess(&state);
    EXPECT_EQ(sim::process::live().kept, 0u); // the last view went: reaped
    EXPECT_EQ(sim::process::viewOwner(view), nullptr);
    IoFreeMdl(mdl);
    ExFreePoolWithTag(block, PoolTag("Test"));
}

} // namespace

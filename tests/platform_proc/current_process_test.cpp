// Which process a thread runs in: the system process by default, the bound process inside a scope or on
// a thread started in a process, and the attached one between an attach and its detach (nesting).
#include "platform/kernel/process.h"
#include "platform/sim/process.h"
#include "tests/support/machine_test.h"

namespace {

class CurrentProcessTest : public veska::test::MachineTest {};

TEST_F(CurrentProcessTest, BindingAndAttachNest) {
    PEPROCESS panel = sim::process::create("panel");
    PEPROCESS host = sim::process::create("host");
    PEPROCESS system = sim::process::systemProcess();
    EXPECT_EQ(PsGetCurrentProcess(), system);
    EXPECT_EQ(PsGetProcessId(system), reinterpret_cast<HANDLE>(4));
    EXPECT_NE(PsGetProcessId(panel), PsGetProcessId(host));
    {
        sim::process::ScopedCurrent bound(panel);
        EXPECT_EQ(IoGetCurrentProcess(), panel);
        KAPC_STATE outer, inner;
        KeStackAttachProcess(host, &outer);
        EXPECT_EQ(PsGetCurrentProcess(), host);
        KeStackAttachProcess(system, &inner);
        EXPECT_EQ(PsGetCurrentProcess(), system);
        // Detaching out of order is refused and changes nothing.
        KeUnstackDetachProcess(&outer);
        EXPECT_TRUE(tookViolation({"KeUnstackDetachProcess", "innermost"}));
        EXPECT_EQ(PsGetCurrentProcess(), system);
        KeUnstackDetachProcess(&inner);
        EXPECT_EQ(PsGetCurrentProcess(), host);
        KeUnstackDetachProcess(&outer);
        EXPECT_EQ(PsGetCurrentProcess(), panel);
        // Another thread is not bound by this thread's scope.
        sim::process::runInProcess(host, [&] { EXPECT_EQ(PsGetCurrentProcess(), host); });
        std::thread plain([&] { EXPECT_EQ(PsGetCurrentProcess(), system); });
        plain.join();
    }
    EXPECT_EQ(PsGetCurrentProcess(), system);
    sim::process::exitProcess(panel);
    sim::process::exitProcess(host);
    EXPECT_EQ(sim::process::live().processes, 0u);
}

} // namespace

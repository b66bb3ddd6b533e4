// The machine: areas' hooks boot in ascending and shut down in descending order, and machines can be
// built and torn down one after another in the same process.
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/kernel.h"
#include "platform/sim/clock.h"
#include "platform/sim/machine.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The hooks below only act while a test switches them on.
bool g_hooksOn = false;
std::string g_order;

void Note(const char* what) {
    if (g_hooksOn)
        g_order += what;
}

const bool g_registered = [] {
    platform::RegisterMachineHook({"test-late", 250, [] { Note("B250 "); }, [] { Note("S250 "); }});
    platform::RegisterMachineHook({"test-early", 50, [] { Note("B50 "); }, [] { Note("S50 "); }});
    platform::RegisterMachineHook({"test-middle", 120, nullptr, [] { Note("S120 "); }});
    return true;
}();

TEST(MachineTest, HooksBootAscendingAndShutDownDescending) {
    ASSERT_TRUE(g_registered);
    g_hooksOn = true;
    g_order.clear();
    {
        sim::Machine m;
        EXPECT_EQ(sim::Machine::current(), &m);
        Note("run ");
    }
    g_hooksOn = false;
    EXPECT_EQ(g_order, "B50 B250 run S250 S120 S50 ");
    EXPECT_EQ(sim::Machine::current(), nullptr);
}

TEST(MachineTest, MachinesComeAndGoInSequence) {
    for (unsigned processors : {1u, 2u, 4u}) {
        sim::MachineConfig config;
        config.processors = processors;
        sim::Machine m(config);
        EXPECT_EQ(sim::clock::nowMs(), 0u); // each machine boots its own clock
        KDPC dpc;
        static int runs;
        runs = 0;
        KeInitializeDpc(
            &dpc, [](PKDPC, PVOID, PVOID, PVOID) { ++runs; }, nullptr);
        KeSetTargetProcessorDpc(&dpc, static_cast<UCHAR>(processors - 1));
        KTIMER timer;
        KeInitializeTimer(&timer);
        LARGE_INTEGER due{};
        due.QuadPart = -30'000;
        KeSetTimer(&timer, due, &dpc);
        sim::clock::advance(3);
        EXPECT_EQ(runs, 1);
    }
}

TEST(MachineDeathTest, OnlyOneMachineAtATime) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            sim::Machine a;
            sim::Machine b;
        },
        "another machine is already running");
}

} // namespace

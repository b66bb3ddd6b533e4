// The kernel link's notification table as the completions call it while wdmdriver changes it: an
// entry is published as one unit, and clearing it waits for a call of it that is under way.
#include "tests/usbdriver/engine_fixture.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace veska::test {
namespace {

using namespace std::chrono_literals;
using LinkNotifyTest = EngineTest;

// Calls the render entries once at DISPATCH_LEVEL, as an OUT completion does after its lock.
void RenderNotification(DeviceCore* core) {
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    NotifyRenderClients(core);
    KeLowerIrql(irql);
}

struct SlowCallee {
    std::atomic<bool> entered{false};
    std::atomic<bool> leave{false};
    std::atomic<bool> returned{false};
};

void Slow(ULONG, ULONG, PVOID context) {
    auto* callee = static_cast<SlowCallee*>(context);
    callee->entered = true;
    for (int i = 0; i < 10000 && !callee->leave; ++i)
        std::this_thread::sleep_for(1ms);
    callee->returned = true;
}

void Nothing(ULONG, ULONG, PVOID) {}

TEST_F(LinkNotifyTest, ClearingAnEntryWaitsForItsCallInFlight) {
    SlowCallee callee;
    SetLinkNotifyCallback(core(), 0, 0, 0, Slow, &callee);
    std::thread completion([&] { RenderNotification(core()); });
    while (!callee.entered)
        std::this_thread::yield();

    // wdmdriver stops its stream: the entry is cleared, after which its context may go.
    auto clear =
        std::async(std::launch::async, [&] { SetLinkNotifyCallback(core(), 0, 0, 0, Nothing, nullptr); });
    EXPECT_EQ(clear.wait_for(100ms), std::future_status::timeout) << "the clear did not wait for the call";
    callee.leave = true;
    clear.wait();
    EXPECT_TRUE(callee.returned);
    completion.join();
}

// A callback always runs with the context that was registered with it.
struct Pairing {
    std::atomic<int> calls{0};
    std::atomic<int> mismatches{0};
};
Pairing g_pairing;
int g_contextA = 0, g_contextB = 0;
void CalleeA(ULONG, ULONG, PVOID context) {
    g_pairing.calls++;
    if (context != &g_contextA)
        g_pairing.mismatches++;
}
void CalleeB(ULONG, ULONG, PVOID context) {
    g_pairing.calls++;
    if (context != &g_contextB)
        g_pairing.mismatches++;
}

TEST_F(LinkNotifyTest, ACallbackRunsOnlyWithItsOwnContext) {
    g_pairing.calls = 0;
    g_pairing.mismatches = 0;
    std::atomic<bool> done{false};
    std::thread completion([&] {
        while (!done)
            RenderNotification(core());
    });
    // The pairs change under the calls until a few thousand calls have run (or a few seconds passed).
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (int i = 0; g_pairing.calls < 5000 && std::chrono::steady_clock::now() < until; ++i) {
        if (i % 2 == 0)
            SetLinkNotifyCallback(core(), 0, 0, 0, CalleeA, &g_contextA);
        else
            SetLinkNotifyCallback(core(), 0, 0, 0, CalleeB, &g_contextB);
    }
    done = true;
    completion.join();
    SetLinkNotifyCallback(core(), 0, 0, 0, nullptr, nullptr);
    EXPECT_GT(g_pairing.calls, 0);
    EXPECT_EQ(g_pairing.mismatches, 0);
}

} // namespace
} // namespace veska::test

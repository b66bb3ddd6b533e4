// The fixture of the Port Class tests: a booted machine whose Plug and Play manager serves the test
// adapter (test_adapter.h) for the device id PCTEST\AUDIO, and a bus of the test's own whose physical
// device object stands for the child device the adapter loads on. That child answers what a bus
// answers an audio adapter: start, stop, removal, capabilities, and the standard bus interface with a
// software DMA adapter of its own (common buffers from the pool; the number of map registers left as
// it came), and completes its power requests.
//
// Everything that happens is written to one event log, in order: the adapter's reports, and the
// child's "child D<n>" (device set-power), "child S<n>" (system set-power) and "child bus interface"
// (an answered interface query). TearDown unplugs what is plugged and checks that Port Class, the
// adapter and the Plug and Play manager have nothing left, then lets the machine fixture check the
// pool, handles and verifier.
#pragma once

#include "tests/support/machine_test.h"

#include "platform/kernel/io.h"
#include "platform/sim/pnp.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace pctest {

inline const std::string kDevicePath = "PCTEST\\AUDIO\\1";

struct Event {
    std::string what;
    std::thread::id thread;
    KIRQL irql;
};

// What the child's DMA adapter and bus interface saw.
struct ChildCounters {
    std::atomic<int> busInterfaceQueries{0};
    std::atomic<int> busReferences{0}; // taken by answers, given back by dereferences
    std::atomic<int> commonBuffers{0}; // outstanding
    std::atomic<int> adapterPuts{0};
};

class PortClsTest : public veska::test::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

public:
    // Reports the child device; Plug and Play loads the adapter and starts it. Waits.
    void plug();
    // The bus loses the child (surprise removal, then removal). Waits.
    void unplug();
    bool plugged() const { return child_ != nullptr; }

    // The adapter device (the top of the child's stack), or null.
    static PDEVICE_OBJECT adapterDevice();
    static PDEVICE_OBJECT childDevice();
    static sim::pnp::State state();

    // The log since the last take, and only the event names.
    static std::vector<Event> takeEvents();
    static std::vector<std::string> takeEventNames();
    // The child refuses the standard bus interface (answers without filling it) while set.
    static void refuseBusInterface(bool refuse);
    static ChildCounters& counters();
    // The child's DMA adapter (null when no child is plugged).
    PVOID childDmaAdapter() const;

    // The subdevices are torn down: no port, service group, DMA channel, registration or connection
    // of Port Class, no object of the adapter's, no buffer or bus interface reference of the child's.
    static void expectTornDown();

private:
    PDRIVER_OBJECT bus_ = nullptr;
    PDEVICE_OBJECT child_ = nullptr;
};

} // namespace pctest

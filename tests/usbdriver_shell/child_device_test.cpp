// The child device: the standard bus interface and its software DMA adapter (one per child), the
// requests it forwards to the top of the parent's stack, and the requests it answers without the
// parent.
#include "tests/usbdriver_shell/shell_fixture.h"

#include "platform/kernel/dma.h"
#include "platform/kernel/pnp.h"

#include <cstring>

namespace shelltest {
namespace {

// Sends requests straight to the child's device object and calls through the function tables it
// hands back. QueryBus asks for the bus interface, AdapterOf goes on from there to the DMA
// adapter, and Execute stands in for a driver's execution routine and notes what it was given.
// Pool block counts by tag show which buffers are still held: one tag for common buffers, another
// for the base given to the execution routine. The request tests at the end check the returned
// status, then the parent's remove lock count to see that no reference was left behind.
PnpAnswer QueryBus(PDEVICE_OBJECT child, BUS_INTERFACE_STANDARD* bus, USHORT size) {
    return SendPnp(child, IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION s) {
        s->Parameters.QueryInterface.InterfaceType = &GUID_BUS_INTERFACE_STANDARD;
        s->Parameters.QueryInterface.Size = size;
        s->Parameters.QueryInterface.Version = 1;
        s->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(bus);
    });
}

// Returns null when the interface is refused, so callers assert on the result. The register count
// starts at 7 to make any write to it visible, and a zeroed device description is enough to get an
// adapter.
PDMA_ADAPTER AdapterOf(PDEVICE_OBJECT child) {
    BUS_INTERFACE_STANDARD bus{};
    if (QueryBus(child, &bus, sizeof bus).status != STATUS_SUCCESS)
        return nullptr;
    ULONG registers = 7;
    DEVICE_DESCRIPTION description{};
    PDMA_ADAPTER adapter = bus.GetDmaAdapter(bus.Context, &description, &registers);
    EXPECT_EQ(registers, 7u); // not changed
    return adapter;
}

// Nothing resets this between allocations: calls adds up, while base and device hold the values of
// the latest call.
struct Execution {
    int calls = 0;
    PVOID base = nullptr;
    PDEVICE_OBJECT device = nullptr;
};

// KeepObject leaves the channel and its base allocated after the routine returns, so each
// successful allocation has to be followed by FreeAdapterChannel or FreeMapRegisters.
IO_ALLOCATION_ACTION Execute(PDEVICE_OBJECT device, PIRP, PVOID base, PVOID context) {
    auto* e = static_cast<Execution*>(context);
    ++e->calls;
    e->base = base;
    e->device = device;
    return KeepObject;
}

TEST_F(ShellTest, BusInterfaceIsRefusedBelowItsSizeAndFilledOnlyWithABuffer) {
    plug();
    PDEVICE_OBJECT child = Pdo(kChildPath);
    BUS_INTERFACE_STANDARD bus;
    std::memset(&bus, 0, sizeof bus);
    // On a 64-bit system the structure takes 64 bytes: two 2-byte fields padded to 8, then seven
    // pointers of 8 bytes. 63 is thus the largest size that must be refused.
    EXPECT_EQ(QueryBus(child, &bus, 63).status, STATUS_INVALID_PARAMETER);
    // Without a buffer there is nothing to fill, yet the query still succeeds.
    EXPECT_EQ(QueryBus(child, nullptr, 64).status, STATUS_SUCCESS);
    ASSERT_EQ(QueryBus(child, &bus, 64).status, STATUS_SUCCESS);
    EXPECT_EQ(bus.Size, 64);
    EXPECT_EQ(bus.Version, 1);
    EXPECT_EQ(bus.Context, child);
    PHYSICAL_ADDRESS translated{};
    ULONG space = 0;
    PHYSICAL_ADDRESS address{};
    // There is no real bus behind the child: no address is translated, and the configuration reads
    // and writes below move 0 bytes.
    EXPECT_EQ(bus.TranslateBusAddress(bus.Context, address, 4, &space, &translated), FALSE);
    char data[8] = {};
    EXPECT_EQ(bus.GetBusData(bus.Context, 0, data, 0, 8), 0u);
    EXPECT_EQ(bus.SetBusData(bus.Context, 0, data, 0, 8), 0u);
    bus.InterfaceReference(bus.Context);
    bus.InterfaceDereference(bus.Context);
}

TEST_F(ShellTest, SoftwareDmaAdapterHandsOutPoolBuffersAndRunsTheExecutionRoutineAtOnce) {
    plug();
    PDMA_ADAPTER adapter = AdapterOf(Pdo(kChildPath));
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->Version, 1);
    // Two 2-byte fields padded to 8 plus the operations pointer make 16 bytes.
    EXPECT_EQ(adapter->Size, 16);
    PDMA_OPERATIONS ops = adapter->DmaOperations;
    EXPECT_EQ(ops->Size, sizeof(DMA_OPERATIONS));

    PHYSICAL_ADDRESS logical;
    // Set to 99 so that the 0 expected after the successful allocation must have been written by
    // the adapter. A length of 0 yields no buffer.
    logical.QuadPart = 99;
    EXPECT_EQ(ops->AllocateCommonBuffer(adapter, 0, &logical, FALSE), nullptr);
    PVOID common = ops->AllocateCommonBuffer(adapter, 4096, &logical, FALSE);
    ASSERT_NE(common, nullptr);
    EXPECT_EQ(logical.QuadPart, 0);
    EXPECT_EQ(PoolBlocks("Ze11"), 1u);
    ops->FreeCommonBuffer(adapter, 4096, logical, common, FALSE);
    EXPECT_EQ(PoolBlocks("Ze11"), 0u);

    Execution e;
    PDEVICE_OBJECT device = linkclient::deviceObject(0);
    // Zero map registers are refused before the routine is called, so calls stays at 0.
    EXPECT_EQ(ops->AllocateAdapterChannel(adapter, device, 0, Execute, &e), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(e.calls, 0);
    // The routine has already run when this returns, which is why its results can be checked at
    // once without waiting.
    EXPECT_EQ(ops->AllocateAdapterChannel(adapter, device, 4, Execute, &e), STATUS_SUCCESS);
    EXPECT_EQ(e.calls, 1);
    EXPECT_NE(e.base, nullptr);
    EXPECT_EQ(e.device, device);
    EXPECT_EQ(PoolBlocks("Ze22"), 1u);
    EXPECT_EQ(ops->FlushAdapterBuffers(adapter, nullptr, e.base, nullptr, 0, TRUE), TRUE);
    ULONG length = 64;
    EXPECT_EQ(ops->MapTransfer(adapter, nullptr, e.base, nullptr, &length, TRUE).QuadPart, 0);
    EXPECT_EQ(ops->GetDmaAlignment(adapter), 0u);
    EXPECT_EQ(ops->ReadDmaCounter(adapter), 0u);
    EXPECT_EQ(ops->GetScatterGatherList(adapter, device, nullptr, nullptr, 0, nullptr, nullptr, TRUE),
              STATUS_SUCCESS);
    // No base is passed here, so the adapter has to remember the one it handed to the routine.
    ops->FreeAdapterChannel(adapter);
    EXPECT_EQ(PoolBlocks("Ze22"), 0u);

    // FreeMapRegisters frees the given base and forgets the kept one.
    EXPECT_EQ(ops->AllocateAdapterChannel(adapter, device, 1, Execute, &e), STATUS_SUCCESS);
    ops->FreeMapRegisters(adapter, e.base, 1);
    EXPECT_EQ(PoolBlocks("Ze22"), 0u);
    ops->FreeAdapterChannel(adapter); // nothing kept: nothing freed twice
    ops->PutDmaAdapter(adapter);
}

TEST_F(ShellTest, EachChildHasItsOwnAdapterSoOneDevicesChannelNeverTouchesTheOthers) {
    plug(1);
    plug(2);
    ASSERT_EQ(linkclient::clientCount(), 2u);
    PDMA_ADAPTER first = AdapterOf(Pdo(ChildPath(1)));
    PDMA_ADAPTER second = AdapterOf(Pdo(ChildPath(2)));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);

    Execution a, b;
    ASSERT_EQ(
        first->DmaOperations->AllocateAdapterChannel(first, linkclient::deviceObject(0), 2, Execute, &a),
        STATUS_SUCCESS);
    ASSERT_EQ(
        second->DmaOperations->AllocateAdapterChannel(second, linkclient::deviceObject(1), 2, Execute, &b),
        STATUS_SUCCESS);
    // One base is held for each child. If the two shared an adapter, the second allocation would
    // overwrite the base remembered for the first.
    EXPECT_EQ(PoolBlocks("Ze22"), 2u);
    // The first port gives its channel back: the second one's base is still its own.
    first->DmaOperations->FreeAdapterChannel(first);
    EXPECT_EQ(PoolBlocks("Ze22"), 1u);
    // Two map registers give two pages, 2 * 4096 = 8192 bytes. Filling all of them would hit freed
    // memory if the first child's release had taken this base.
    std::memset(b.base, 0x11, 2 * 4096);
    second->DmaOperations->FreeAdapterChannel(second);
    EXPECT_EQ(PoolBlocks("Ze22"), 0u);
}

TEST_F(ShellTest, ChildForwardsWhatTheParentStackAnswersAndFailsTheBusQueriesNobodyAnswers) {
    plug();
    PDEVICE_OBJECT child = Pdo(kChildPath);
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    EXPECT_EQ(sim::pnp::queryCapabilities(kChildPath, &caps), STATUS_SUCCESS);

    struct Case {
        UCHAR minor;
        NTSTATUS expected;
    };
    // Each request goes in with the marker status 0xC0000123. The first four must come back as
    // failures set by the child, while the device state query must return the marker unchanged
    // because nobody answered it.
    for (const Case& c : {Case{IRP_MN_EJECT, STATUS_UNSUCCESSFUL}, Case{IRP_MN_SET_LOCK, STATUS_UNSUCCESSFUL},
                          Case{IRP_MN_READ_CONFIG, STATUS_UNSUCCESSFUL},
                          Case{IRP_MN_QUERY_BUS_INFORMATION, STATUS_UNSUCCESSFUL},
                          Case{IRP_MN_QUERY_LEGACY_BUS_INFORMATION, STATUS_UNSUCCESSFUL},
                          Case{IRP_MN_QUERY_PNP_DEVICE_STATE, NtStatus(0xC0000123)}}) {
        EXPECT_EQ(SendPnp(
                      child, c.minor, [](PIO_STACK_LOCATION) {}, NtStatus(0xC0000123))
                      .status,
                  c.expected)
            << int(c.minor);
    }
    // An interface of another type reaches the top of the parent's stack; nobody answers it there.
    static const GUID other = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
    char buffer[64] = {};
    EXPECT_EQ(SendPnp(
                  child, IRP_MN_QUERY_INTERFACE,
                  [&](PIO_STACK_LOCATION s) {
                      s->Parameters.QueryInterface.InterfaceType = &other;
                      s->Parameters.QueryInterface.Size = sizeof buffer;
                      s->Parameters.QueryInterface.Version = 1;
                      s->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(buffer);
                  },
                  NtStatus(0xC0000123))
                  .status,
              NtStatus(0xC0000123));
    // Nothing forwarded is left behind.
    EXPECT_EQ(Ext()->removeLock.count, 1);
}

TEST_F(ShellTest, ChildAnswersCreateCloseControlAndSystemControlWithoutTheParent) {
    plug();
    PDEVICE_OBJECT child = Pdo(kChildPath);
    // Read after plugging in, so that only the requests sent below could change it. A create on
    // the child must not count as an open of the parent.
    const LONG opens = Ext()->openCount;
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_DEVICE_CONTROL})
        EXPECT_EQ(SendMajor(child, major), STATUS_INVALID_DEVICE_REQUEST) << int(major);
    EXPECT_EQ(SendMajor(child, IRP_MJ_SYSTEM_CONTROL), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Ext()->openCount, opens);
    EXPECT_EQ(Ext()->removeLock.count, 1);
}

} // namespace
} // namespace shelltest

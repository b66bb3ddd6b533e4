// Status block views and ASIO sample memory, across processes: each view and block belongs to the
// process that asked for it, and only that process replaces, withdraws or registers it.
#include "tests/usbdriver_requests/request_test.h"

#include "platform/kernel/ke.h"
#include "platform/kernel/ob_handles.h"
#include "platform/sim/clock.h"
#include "platform/sim/pool.h"
#include "platform/sim/process.h"
#include "usbdriver/device_core.h"
#include "usbdriver/device_requests.h"
#include "usbdriver/engine_channels.h"

#include <cstring>
#include <gtest/gtest.h>
#include <set>

namespace veska::test {
namespace {

using SharedMemoryTest = RequestTest;

// Runs map, unmap and register requests from simulated client processes and checks the answer in
// the request, the views each process holds, and the engine's clientBuffers table. A sample block
// is found by the calling process together with a key the caller picks, so the same key from two
// processes names two blocks. The usual path is to map a block, point channel buffers into it with
// SetChannelBuffer, then release it with size 0, which must also clear those buffers. The later
// tests repeat this with two devices sharing one block and with the device torn down while clients
// still hold mappings.
constexpr std::uint32_t kAsioMap[] = {REQ_GROUP_STREAM, REQ_MAP_STATUS_BLOCK};
constexpr std::uint32_t kPanelMap[] = {REQ_GROUP_SETTINGS, REQ_MAP_PANEL_STATUS};

// Counts status views and sample blocks together, so a process that holds one of each has a count
// of 2. Tests that map both must allow for that.
std::size_t ViewCount(PEPROCESS process) {
    return sim::process::views(process).size();
}

TEST_F(SharedMemoryTest, AViewShowsTheStatusBlockAndTheClientsWritesReachTheDriver) {
    Client& panel = client("panel");
    // The last argument is the view operation: 1 maps, 0 withdraws. The two before it pick the
    // request, which is why each map array holds a group and a request number.
    const auto view = MapStatusView(panel, kPanelMap[0], kPanelMap[1], 1);
    ASSERT_EQ(view.status, STATUS_SUCCESS);
    ASSERT_NE(view.address, 0u);
    EXPECT_EQ(sim::process::viewOwner(reinterpret_cast<void*>(view.address)), panel.process());
    auto* seen = reinterpret_cast<volatile DeviceStatusBlock*>(view.address);
    EXPECT_EQ(seen->bufferSize, 256u);
    EXPECT_EQ(seen->sampleRate, 44100u);
    EXPECT_EQ(seen->bufferCount, 4u);
    EXPECT_EQ(seen->captureBits, 24u);
    EXPECT_EQ(seen->playbackBits, 24u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(seen->peak[i], 0) << i;
    // Written through the client's address and read back through the driver's own pointer: the
    // view is the same memory, not a copy taken when it was mapped.
    seen->panelTick = 1;
    EXPECT_EQ(rig().status()->panelTick, 1u);
}

TEST_F(SharedMemoryTest, MappingAgainGivesAFreshViewAndLeavesExactlyOne) {
    // The loop variable is a pointer to the first element of one of the two arrays, so comparing
    // it with kPanelMap below compares addresses, not contents.
    for (const auto* map : {kPanelMap, kAsioMap}) {
        Client& c = client(map == kPanelMap ? "panel" : "host");
        const auto first = MapStatusView(c, map[0], map[1], 1);
        const auto second = MapStatusView(c, map[0], map[1], 1);
        ASSERT_EQ(second.status, STATUS_SUCCESS);
        EXPECT_NE(second.address, 0u);
        // The token is what must tell the two mappings apart. The address is only checked for
        // being non-zero, since a new view may land where the withdrawn one was.
        EXPECT_NE(second.token, first.token);
        EXPECT_EQ(ViewCount(c.process()), 1u);
        EXPECT_EQ(reinterpret_cast<volatile DeviceStatusBlock*>(second.address)->bufferSize, 256u);
    }
}

TEST_F(SharedMemoryTest, TokensAreNonZeroUnrelatedToAddressesAndDiffer) {
    Client& host = client("host");
    std::set<std::uint64_t> tokens;
    // Each pass replaces the view of the pass before, so one process draws 16 tokens in a row. A
    // repeated token would leave the set with fewer than 16 entries.
    for (int i = 0; i < 16; ++i) {
        const auto view = MapStatusView(host, kAsioMap[0], kAsioMap[1], 1);
        ASSERT_NE(view.token, 0u);
        EXPECT_NE(view.token, view.address);
        // A token equal to the kernel address of the status block or the core would hand that
        // address to the client.
        EXPECT_NE(view.token, U64(rig().status()));
        EXPECT_NE(view.token, U64(rig().core()));
        tokens.insert(view.token);
    }
    EXPECT_EQ(tokens.size(), 16u);
}

TEST_F(SharedMemoryTest, AnotherProcessNeitherReplacesNorWithdrawsAView) {
    Client& panel = client("panel");
    Client& intruder = client("intruder");
    const auto view = MapStatusView(panel, kPanelMap[0], kPanelMap[1], 1);
    ASSERT_NE(view.address, 0u);

    // Built by hand so that the address and token fields can carry marker values. A refused
    // request must bring 0x1234 and 0x5678 back untouched, which a helper returning only the
    // answer could not show.
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_MAP_PANEL_STATUS);
    SetRequestU32(r, REQ_AT_VIEW_OPERATION, 1);
    SetRequestU64(r, REQ_AT_VIEW_ADDRESS, 0x1234);
    SetRequestU64(r, REQ_AT_VIEW_TOKEN, 0x5678);
    EXPECT_EQ(intruder.send(r), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(RequestU64(r, REQ_AT_VIEW_ADDRESS), 0x1234u);
    EXPECT_EQ(RequestU64(r, REQ_AT_VIEW_TOKEN), 0x5678u);
    // Nor may it pull the view out from under its owner.
    EXPECT_EQ(MapStatusView(intruder, kPanelMap[0], kPanelMap[1], 0).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ViewCount(panel.process()), 1u);
    EXPECT_EQ(ViewCount(intruder.process()), 0u);

    // The owner withdraws it; then the other process may map its own.
    EXPECT_EQ(MapStatusView(panel, kPanelMap[0], kPanelMap[1], 0).status, STATUS_SUCCESS);
    EXPECT_EQ(ViewCount(panel.process()), 0u);
    EXPECT_EQ(MapStatusView(intruder, kPanelMap[0], kPanelMap[1], 1).status, STATUS_SUCCESS);
    EXPECT_EQ(ViewCount(intruder.process()), 1u);
}

TEST_F(SharedMemoryTest, UnmappingWithoutAViewChangesNothing) {
    Client& panel = client("panel");
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_MAP_PANEL_STATUS);
    // Operation 2 stands here where the other tests send 0 to withdraw. With no view to withdraw
    // it still succeeds, and the markers 7 and 9 come back as sent.
    SetRequestU32(r, REQ_AT_VIEW_OPERATION, 2);
    SetRequestU64(r, REQ_AT_VIEW_ADDRESS, 7);
    SetRequestU64(r, REQ_AT_VIEW_TOKEN, 9);
    EXPECT_EQ(panel.send(r), STATUS_SUCCESS);
    EXPECT_EQ(RequestU64(r, REQ_AT_VIEW_ADDRESS), 7u);
    EXPECT_EQ(RequestU64(r, REQ_AT_VIEW_TOKEN), 9u);
    // This total covers the views of all processes, not just the panel's.
    EXPECT_EQ(sim::process::live().views, 0u);
}

TEST_F(SharedMemoryTest, AFailedMappingLeavesTheFieldsAsSentAndSucceeds) {
    Client& host = client("host");
    // Makes pool allocations with this tag fail until clearFaults, so the mapping breaks off for
    // want of a memory descriptor list.
    sim::pool::failTag("Mdl ");
    DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_MAP_STATUS_BLOCK);
    SetRequestU32(r, REQ_AT_VIEW_OPERATION, 1);
    // The status is success although nothing was mapped, so a client can recognise the failure
    // only by the address that stayed 0.
    EXPECT_EQ(host.send(r), STATUS_SUCCESS);
    EXPECT_EQ(RequestU64(r, REQ_AT_VIEW_ADDRESS), 0u);
    EXPECT_EQ(RequestU64(r, REQ_AT_VIEW_TOKEN), 0u);
    EXPECT_EQ(ViewCount(host.process()), 0u);
    // EXPECT checks do not leave the test early, so the fault is lifted even when one of them
    // fails.
    sim::pool::clearFaults();
}

// ---- sample memory ----------------------------------------------------------------------------

TEST_F(SharedMemoryTest, SampleMemoryRefusalsHandBackNull) {
    Client& host = client("host");
    // Key 0 is refused whatever the size, so it can never name a block.
    EXPECT_EQ(MapSampleMemory(host, 0, 32768).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(MapSampleMemory(host, 0, 32768).address, nullptr);
    // The byte count is bounded (and rounded without wrapping).
    for (std::uint32_t bytes : {MAX_SAMPLE_BLOCK_BYTES + 1, 0xFFFFFFFFu, 0xFFFFF001u}) {
        // Rounded up to 4096 in 32 bits, 0xFFFFF001 + 0xFFF would wrap to 0, and size 0 means
        // release, which succeeds. The expected refusal therefore also shows that a huge size is
        // not taken for a release.
        const auto answer = MapSampleMemory(host, 7, bytes);
        EXPECT_EQ(answer.status, STATUS_INVALID_PARAMETER) << bytes;
        EXPECT_EQ(answer.address, nullptr);
    }
    // The limit itself is still allowed. This block stays mapped under key 7 and is the single
    // view counted below, until size 0 releases it.
    EXPECT_EQ(MapSampleMemory(host, 7, MAX_SAMPLE_BLOCK_BYTES).status, STATUS_SUCCESS);
    // Size 0 with a key no block holds succeeds and changes nothing.
    EXPECT_EQ(MapSampleMemory(host, 8, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(ViewCount(host.process()), 1u);
    EXPECT_EQ(MapSampleMemory(host, 7, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(ViewCount(host.process()), 0u);
}

TEST_F(SharedMemoryTest, ABlockIsZeroedSharedWithItsViewAndReplacedWhileAsioIsIdle) {
    Client& host = client("host");
    const auto first = MapSampleMemory(host, 42, 32768);
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    ASSERT_NE(first.address, nullptr);
    auto* samples = static_cast<std::int32_t*>(first.address);
    EXPECT_EQ(samples[0], 0);
    // Index 8191 is the last sample of the block: 32768 bytes / 4 - 1.
    EXPECT_EQ(samples[8191], 0);
    samples[5] = 1234;

    // The same key with another size replaces the block, so the samples pointer is dead from here
    // on. Sample 5 held 1234 in the old block and must read 0 in the new one.
    const auto second = MapSampleMemory(host, 42, 16384);
    ASSERT_EQ(second.status, STATUS_SUCCESS);
    EXPECT_EQ(ViewCount(host.process()), 1u);
    EXPECT_EQ(static_cast<std::int32_t*>(second.address)[5], 0);
}

TEST_F(SharedMemoryTest, ABlockIsNotReplacedWhileAnAsioChannelIsOpen) {
    Client& host = client("host");
    ASSERT_EQ(MapSampleMemory(host, 42, 32768).status, STATUS_SUCCESS);
    // The first argument of StartStop opens the channel with 1 and closes it with 0. While it is
    // open the engine may be using the block, so the mapping below has to fail and keep the old
    // view; closing the channel lifts the refusal.
    ASSERT_EQ(StartStop(host, 1, 1, 0), STATUS_SUCCESS);
    const auto refused = MapSampleMemory(host, 42, 32768);
    EXPECT_EQ(refused.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(refused.address, nullptr);
    EXPECT_EQ(ViewCount(host.process()), 1u);
    ASSERT_EQ(StartStop(host, 0, 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(MapSampleMemory(host, 42, 32768).status, STATUS_SUCCESS);
}

TEST_F(SharedMemoryTest, ANinthBlockIsRefusedAndLeavesNoViewBehind) {
    Client& host = client("host");
    for (std::uint64_t key = 1; key <= SHARED_BLOCK_SLOTS; ++key)
        ASSERT_EQ(MapSampleMemory(host, key, 4096).status, STATUS_SUCCESS) << key;
    // Key 99 matches none of the keys used above, so it needs a slot of its own instead of
    // replacing a block. The unchanged view count shows that nothing mapped along the way stays
    // behind after the refusal.
    const auto ninth = MapSampleMemory(host, 99, 4096);
    EXPECT_EQ(ninth.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ninth.address, nullptr);
    EXPECT_EQ(ViewCount(host.process()), SHARED_BLOCK_SLOTS);
}

TEST_F(SharedMemoryTest, AnotherProcessCannotFreeOrUseABlockThroughItsKey) {
    Client& host = client("host");
    Client& other = client("other");
    const auto block = MapSampleMemory(host, 42, 32768);
    ASSERT_EQ(block.status, STATUS_SUCCESS);
    ASSERT_EQ(SetChannelBuffer(host, 1, 0, 0, block.address, 1, 42), STATUS_SUCCESS);
    // The table is indexed by kind of client, direction, channel and half. The pointer is kept so
    // that the entry can be compared after the other process has tried its release.
    LONG* registered = engine()->clientBuffers[ASIO][1][0][0].address;
    ASSERT_NE(registered, nullptr);

    // The same key from another process names no block: size 0 frees nothing of the host's.
    EXPECT_EQ(MapSampleMemory(other, 42, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(ViewCount(host.process()), 1u);
    EXPECT_EQ(engine()->clientBuffers[ASIO][1][0][0].address, registered);
    static_cast<std::int32_t*>(block.address)[3] = 77; // still mapped
    // Registering the host's user address with the host's key from the other process clears the
    // entry instead of pointing the engine into the host's block.
    EXPECT_EQ(SetChannelBuffer(other, 1, 0, 1, block.address, 1, 42), STATUS_SUCCESS);
    EXPECT_EQ(engine()->clientBuffers[ASIO][1][0][1].address, nullptr);
    // Its own block of the same key is a different one.
    const auto own = MapSampleMemory(other, 42, 4096);
    ASSERT_EQ(own.status, STATUS_SUCCESS);
    EXPECT_NE(own.address, block.address);
    EXPECT_EQ(sim::process::viewOwner(own.address), other.process());
}

TEST_F(SharedMemoryTest, AChannelBufferMustLieInItsBlockWithRoomForAPeriod) {
    Client& host = client("host");
    const auto block = MapSampleMemory(host, 42, 32768);
    ASSERT_EQ(block.status, STATUS_SUCCESS);
    auto* base = static_cast<std::uint8_t*>(block.address);
    const std::uint64_t bytes = 32768;
    // The offset is in bytes from the start of the block, while the stride counts samples, so 2
    // means two interleaved channels.
    struct Case {
        const char* what;
        std::uint32_t direction, channel, half;
        std::uint64_t offset;
        std::uint32_t stride;
        NTSTATUS status;
    };
    // A period is 256 samples of 4 bytes, 1024 bytes at stride 1, so the last offset that fits is
    // 32768 - 1024 = 31744. At stride 2 the same 256 samples spread over about twice that length,
    // and the same offset is refused.
    const Case cases[] = {
        {"one period at the end", 0, 1, 1, bytes - 256 * 4, 1, STATUS_SUCCESS},
        {"8 bytes before the end", 0, 0, 0, bytes - 8, 1, STATUS_INVALID_PARAMETER},
        {"interleaved, room for a period", 1, 0, 0, 0, 2, STATUS_SUCCESS},
        {"interleaved, too close to the end", 1, 1, 0, bytes - 256 * 4, 2, STATUS_INVALID_PARAMETER},
        {"past the block", 0, 0, 0, bytes, 1, STATUS_INVALID_PARAMETER},
        {"not on a sample", 0, 0, 0, 2, 1, STATUS_INVALID_PARAMETER},
        {"huge stride", 0, 0, 0, 0, 0xFFFFFFFF, STATUS_INVALID_PARAMETER},
        {"direction 2", 2, 0, 0, 0, 1, STATUS_INVALID_PARAMETER},
        {"channel 2", 0, 2, 0, 0, 1, STATUS_INVALID_PARAMETER},
        {"half 2", 0, 0, 2, 0, 1, STATUS_INVALID_PARAMETER},
    };
    // The two accepted cases leave their entries in the table, at [0][1][1] and [1][0][0], and the
    // checks after the loop read them. A case added here must not register over either.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SetChannelBuffer(host, c.direction, c.channel, c.half, base + c.offset, c.stride, 42),
                  c.status);
    }
    // An entry holds the kernel address of the same byte, never the user address.
    const ClientBuffer& entry = engine()->clientBuffers[ASIO][0][1][1];
    ASSERT_NE(entry.address, nullptr);
    EXPECT_NE(U64(entry.address), U64(base + bytes - 1024));
    // Sample 255 of the entry lies at byte 31744 + 255 * 4 = 32764 of the block, which is bytes -
    // 4 in the client's view.
    entry.address[255] = 0x11223344;
    EXPECT_EQ(*reinterpret_cast<std::int32_t*>(base + bytes - 4), 0x11223344);
    // Capacity is the number of samples one channel has from its address to the end of the block:
    // 1024 / 4 = 256 here, and 32768 / 4 / 2 = 4096 for the entry with stride 2.
    EXPECT_EQ(entry.capacity, 256u);
    EXPECT_EQ(engine()->clientBuffers[ASIO][1][0][0].capacity, 4096u);

    // A null address, or a key without a block, clears the entry.
    EXPECT_EQ(SetChannelBuffer(host, 0, 1, 1, nullptr, 1, 42), STATUS_SUCCESS);
    EXPECT_EQ(engine()->clientBuffers[ASIO][0][1][1].address, nullptr);
    EXPECT_EQ(SetChannelBuffer(host, 1, 0, 0, base, 2, 43), STATUS_SUCCESS);
    EXPECT_EQ(engine()->clientBuffers[ASIO][1][0][0].address, nullptr);
}

TEST_F(SharedMemoryTest, ReleasingABlockWithdrawsTheEngineBuffersInsideIt) {
    Client& host = client("host");
    const auto block = MapSampleMemory(host, 42, 32768);
    ASSERT_EQ(block.status, STATUS_SUCCESS);
    auto* base = static_cast<std::uint8_t*>(block.address);
    ASSERT_EQ(SetChannelBuffer(host, 0, 0, 0, base, 1, 42), STATUS_SUCCESS);
    // The two buffers differ in direction, channel, half and offset, so the release has to go
    // through the whole table and not just the entry at the start of the block.
    ASSERT_EQ(SetChannelBuffer(host, 1, 1, 1, base + 8192, 1, 42), STATUS_SUCCESS);
    ASSERT_EQ(MapSampleMemory(host, 42, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(engine()->clientBuffers[ASIO][0][0][0].address, nullptr);
    EXPECT_EQ(engine()->clientBuffers[ASIO][1][1][1].address, nullptr);
    EXPECT_EQ(ViewCount(host.process()), 0u);
}

TEST_F(SharedMemoryTest, ThePointerVariableIsCheckedBeforeAnythingIsAllocated) {
    Client& host = client("host");
    // Taken after the client exists, so that its own allocations are not mistaken for a leak.
    const auto blocksBefore = sim::pool::outstanding().size();
    // The variable is where the driver stores the resulting address. The three values are null, a
    // kernel address and a low address with nothing mapped at it.
    for (std::uint64_t variable : {std::uint64_t{0}, U64(rig().core()), std::uint64_t{0x10}}) {
        DeviceRequest r = Request(REQ_GROUP_STREAM, REQ_MAP_SAMPLE_MEMORY);
        SetRequestU32(r, REQ_AT_BYTE_COUNT, 4096);
        SetRequestU64(r, REQ_AT_POINTER_VARIABLE, variable);
        SetRequestU64(r, REQ_AT_KEY, 5);
        EXPECT_EQ(host.send(r), STATUS_ACCESS_VIOLATION) << std::hex << variable;
    }
    EXPECT_EQ(ViewCount(host.process()), 0u);
    EXPECT_EQ(sim::pool::outstanding().size(), blocksBefore);
}

// The ASIO driver maps its sample memory through one device and registers halves of it with the
// others: releasing the block withdraws it from every engine that holds a buffer inside it.
class TwoDeviceTest : public MachineTest {
protected:
    // The base sets up the machine before the rigs are built on it, and TearDown goes the opposite
    // way. Port 2 keeps the second device apart from the first.
    void SetUp() override {
        MachineTest::SetUp();
        first_ = std::make_unique<RequestRig>();
        RequestRigOptions second;
        second.port = 2;
        second_ = std::make_unique<RequestRig>(second);
    }
    void TearDown() override {
        second_.reset();
        first_.reset();
        MachineTest::TearDown();
    }
    std::unique_ptr<RequestRig> first_, second_;
};

TEST_F(TwoDeviceTest, ReleasingABlockWithdrawsItFromEveryDevicesEngine) {
    Client host(*first_, "host");
    HANDLE viaFirst = host.handle();
    // Both handles belong to one process, so the key names the same block through either device.
    HANDLE viaSecond = host.open(*second_);
    const auto view = MapStatusView(host, kAsioMap[0], kAsioMap[1], 1);
    const auto block = MapSampleMemory(host, view.token, 2 * 32768);
    ASSERT_EQ(block.status, STATUS_SUCCESS);
    auto* base = static_cast<std::uint8_t*>(block.address);

    host.use(viaSecond); // the second device's capture halves lie in the block of the first
    // The halves start at 32768 and 36864, both in the upper part of the 65536-byte block.
    for (std::uint32_t half = 0; half < 2; ++half)
        ASSERT_EQ(SetChannelBuffer(host, 1, 0, half, base + 32768 + half * 4096, 1, view.token),
                  STATUS_SUCCESS);
    ASSERT_EQ(StartStop(host, 1, 0, 1), STATUS_SUCCESS);
    StreamEngine* other = second_->engine();
    ASSERT_NE(other->clientBuffers[ASIO][DIRECTION_CAPTURE][0][0].address, nullptr);
    // Lets the capture run with its buffers in place before they are taken away.
    sim::clock::advance(20);

    host.use(viaFirst);
    // Sent through the first device while the second one's channel is open. The release must reach
    // the second engine too, or its capture would go on writing into freed memory.
    ASSERT_EQ(MapSampleMemory(host, view.token, 0).status, STATUS_SUCCESS);
    for (std::uint32_t half = 0; half < 2; ++half)
        ASSERT_EQ(other->clientBuffers[ASIO][DIRECTION_CAPTURE][0][half].address, nullptr) << half;
    sim::clock::advance(20); // the second device's capture goes on, into nothing that was freed
    // Losing its buffers does not stop the channel: it stays active until it is closed.
    EXPECT_EQ(IsChannelActive(other, ASIO, DIRECTION_CAPTURE, 0), 1u);
}

// ---- teardown --------------------------------------------------------------------------------

TEST_F(SharedMemoryTest, TeardownWithdrawsBothViewsSignalsOnceAndKeepsSampleBlocks) {
    Client& panel = client("panel");
    Client& host = client("host");
    ASSERT_NE(MapStatusView(panel, kPanelMap[0], kPanelMap[1], 1).address, 0u);
    ASSERT_NE(MapStatusView(host, kAsioMap[0], kAsioMap[1], 1).address, 0u);
    const auto block = MapSampleMemory(host, 42, 32768);
    ASSERT_EQ(block.status, STATUS_SUCCESS);
    HANDLE goingAway = sim::process::createEvent(panel.process(), false, false, EVENT_ALL_ACCESS);
    DeviceRequest r = Request(REQ_GROUP_SETTINGS, REQ_SET_RELEASE_EVENT);
    // A handle has meaning only in the process that owns it, so the panel itself has to send this
    // request.
    SetRequestU64(r, REQ_AT_PANEL_EVENT, U64(goingAway));
    ASSERT_EQ(panel.send(r), STATUS_SUCCESS);

    // A changed configuration that only the teardown saves.
    rig().engine()->config.endpointState[2] = 0x5A5A;
    rig().teardownCore();

    EXPECT_EQ(ViewCount(panel.process()), 0u);
    EXPECT_EQ(ViewCount(host.process()), 1u); // the sample block
    // The block outlives the device, so the client's pointer must still be writable.
    static_cast<std::int32_t*>(block.address)[0] = 5;
    EXPECT_EQ(sim::process::waitEvent(panel.process(), goingAway, 0), STATUS_SUCCESS);
    EXPECT_EQ(sim::process::waitEvent(panel.process(), goingAway, 0), STATUS_TIMEOUT); // set once
    const auto stored = rig().storedConfig();
    // Guards the memcpy below, which would read past the end of a shorter stored value.
    ASSERT_EQ(stored.size(), sizeof(DeviceConfig));
    DeviceConfig saved;
    std::memcpy(&saved, stored.data(), sizeof saved);
    EXPECT_EQ(saved.endpointState[2], 0x5A5Au);
    // The host releases its block after the device went; so does its exit.
    host.exit();
    EXPECT_EQ(sim::process::live().views, 0u);
}

} // namespace
} // namespace veska::test

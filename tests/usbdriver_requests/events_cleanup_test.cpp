// Client events held by handle, and the cleanup of a process that closes its handle or exits, also in
// the middle of streaming.
#include "tests/usbdriver_requests/request_test.h"

#include "platform/kernel/ob.h"
#include "platform/kernel/ob_handles.h"
#include "platform/sim/clock.h"
#include "platform/sim/io.h"
#include "platform/sim/pool.h"
#include "platform/sim/process.h"
#include "usbdriver/device_core.h"
#include "usbdriver/device_requests.h"
#include "usbdriver/engine_channels.h"
#include "usbdriver/shared_fields.h"
#include "usbdriver/stream_engine.h"

#include <gtest/gtest.h>

namespace veska::test {
namespace {

using EventsTest = RequestTest;
using CleanupTest = RequestTest;

// The two groups keep the handle at different places in the request block, so the offset follows
// the group. A null handle is sent the same way and is the request to release whatever the slot
// holds.
NTSTATUS RegisterEvent(Client& c, std::uint32_t group, std::uint32_t command, HANDLE handle) {
    DeviceRequest r = Request(group, command);
    SetRequestU64(r, group == REQ_GROUP_STREAM ? REQ_AT_EVENT_HANDLE : REQ_AT_PANEL_EVENT, U64(handle));
    return c.send(r);
}

// References held on the event object behind a handle of process.
long EventReferences(PEPROCESS process, HANDLE handle) {
    // A handle has meaning only in the handle table of its own process, so the lookup has to run
    // with that process as the current one.
    sim::process::ScopedCurrent current(process);
    PVOID object = nullptr;
    // Asking for no rights in kernel mode lets the lookup work whatever access the handle was
    // opened with. A handle that does not resolve gives -1, which cannot be mistaken for a count.
    if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, 0, *ExEventObjectType, KernelMode, &object, nullptr)))
        return -1;
    // The lookup has just added a reference of its own, which is taken off here and given back
    // below. Callers compare the result with a base read earlier, so whatever the open handle
    // itself contributes cancels out.
    const long count = sim::io::referenceCount(object) - 1;
    ObDereferenceObject(object);
    return count;
}

struct EventSlotCase {
    const char* what;
    std::uint32_t group;
    std::uint32_t command;
    // Pointer to the DeviceCore member the request fills. The loops read it through rig().core(),
    // so one test body checks each slot.
    PKEVENT DeviceCore::*slot;
};

const EventSlotCase kSlots[] = {
    {"2/1 period", REQ_GROUP_STREAM, REQ_SET_NOTIFY_EVENT, &DeviceCore::asioPeriodEvent},
    {"3/7 input lost", REQ_GROUP_SETTINGS, REQ_SET_PANEL_EVENT, &DeviceCore::inputLostEvent},
    {"3/16 going away", REQ_GROUP_SETTINGS, REQ_SET_RELEASE_EVENT, &DeviceCore::goingAwayEvent},
};

// Each slot goes from empty to the first event, then to the second, then back to empty, and the
// reference counts are checked at each step. With a base of n, the first event reads n + 1 while
// registered and n again once replaced.
TEST_F(EventsTest, EachSlotHoldsReplacesAndReleasesItsEvent) {
    Client& c = client("client");
    for (const EventSlotCase& s : kSlots) {
        SCOPED_TRACE(s.what);
        HANDLE first = sim::process::createEvent(c.process(), false, false, EVENT_ALL_ACCESS);
        HANDLE second = sim::process::createEvent(c.process(), false, false, EVENT_ALL_ACCESS);
        // Read before anything is registered, so that later differences come from the driver's
        // reference alone. The second event is created the same way and is measured against the
        // same base.
        const long base = EventReferences(c.process(), first);
        ASSERT_EQ(RegisterEvent(c, s.group, s.command, first), STATUS_SUCCESS);
        EXPECT_NE(rig().core()->*s.slot, nullptr);
        EXPECT_EQ(EventReferences(c.process(), first), base + 1);
        // Replacing has two halves: the new event gains a reference and the old one loses its own.
        // Checking just the slot would miss an old event that stays referenced.
        ASSERT_EQ(RegisterEvent(c, s.group, s.command, second), STATUS_SUCCESS);
        EXPECT_EQ(EventReferences(c.process(), first), base);
        EXPECT_EQ(EventReferences(c.process(), second), base + 1);
        ASSERT_EQ(RegisterEvent(c, s.group, s.command, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(rig().core()->*s.slot, nullptr);
        EXPECT_EQ(EventReferences(c.process(), second), base);
        sim::process::closeHandle(c.process(), first);
        sim::process::closeHandle(c.process(), second);
    }
}

// A refused registration is not a no-op: the event held before is let go and the slot ends up
// null. A client that sends a bad handle therefore has to register again.
TEST_F(EventsTest, ABadHandleAnswersItsStatusAndReleasesTheHeldEvent) {
    Client& c = client("client");
    Client& other = client("other");
    HANDLE held = sim::process::createEvent(c.process(), false, false, EVENT_ALL_ACCESS);
    HANDLE readOnly = sim::process::createEvent(c.process(), false, false, SYNCHRONIZE);
    // This value comes from the other process's table. It must resolve to nothing when the driver
    // looks it up for the sending process.
    HANDLE foreign = sim::process::createEvent(other.process(), false, false, EVENT_ALL_ACCESS);
    struct Bad {
        const char* what;
        HANDLE handle;
        NTSTATUS status;
    };
    // The rows fail at different stages of the lookup: the value names nothing, it names an object
    // of another type (the client's own device handle), or it names an event opened with
    // SYNCHRONIZE alone, which does not allow setting it.
    const Bad bad[] = {
        {"garbage", reinterpret_cast<HANDLE>(0x7777), STATUS_INVALID_HANDLE},
        {"another process's", foreign, STATUS_INVALID_HANDLE},
        {"not an event", c.handle(), STATUS_OBJECT_TYPE_MISMATCH},
        {"without the modify right", readOnly, STATUS_ACCESS_DENIED},
    };
    const long base = EventReferences(c.process(), held);
    for (const EventSlotCase& s : kSlots) {
        for (const Bad& b : bad) {
            SCOPED_TRACE(testing::Message() << s.what << ", " << b.what);
            // Registered anew in each round because the previous refusal emptied the slot. Without
            // this the later rows would start from null and prove nothing about the release.
            ASSERT_EQ(RegisterEvent(c, s.group, s.command, held), STATUS_SUCCESS);
            EXPECT_EQ(RegisterEvent(c, s.group, s.command, b.handle), b.status);
            EXPECT_EQ(rig().core()->*s.slot, nullptr);
            EXPECT_EQ(EventReferences(c.process(), held), base); // not leaked
        }
    }
}

// An event belongs to the process that registered it: another process neither replaces nor releases
// it, and the owner's exit releases it (so that the next client can register its own).
TEST_F(EventsTest, AnotherProcessNeitherReplacesNorReleasesAnEvent) {
    Client& owner = client("owner");
    Client& other = client("other");
    for (const EventSlotCase& s : kSlots) {
        SCOPED_TRACE(s.what);
        HANDLE held = sim::process::createEvent(owner.process(), false, false, EVENT_ALL_ACCESS);
        HANDLE theirs = sim::process::createEvent(other.process(), false, false, EVENT_ALL_ACCESS);
        ASSERT_EQ(RegisterEvent(owner, s.group, s.command, held), STATUS_SUCCESS);
        // The pointer is kept so that the check after the two refusals shows the very same event
        // still in place, not just some non-null one.
        PKEVENT registered = rig().core()->*s.slot;
        EXPECT_EQ(RegisterEvent(other, s.group, s.command, theirs), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(RegisterEvent(other, s.group, s.command, nullptr), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(rig().core()->*s.slot, registered);
    }
    // Nothing was released by hand, so this single exit has to empty all three slots. The other
    // process, refused above, can then register in each of them.
    owner.exit();
    for (const EventSlotCase& s : kSlots) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(rig().core()->*s.slot, nullptr);
        HANDLE theirs = sim::process::createEvent(other.process(), false, false, EVENT_ALL_ACCESS);
        EXPECT_EQ(RegisterEvent(other, s.group, s.command, theirs), STATUS_SUCCESS);
    }
}

TEST_F(EventsTest, ThePeriodEventIsSetByTheCapturePath) {
    Client& host = client("host");
    HANDLE period = sim::process::createEvent(host.process(), false, false, EVENT_ALL_ACCESS);
    ASSERT_EQ(RegisterEvent(host, REQ_GROUP_STREAM, REQ_SET_NOTIFY_EVENT, period), STATUS_SUCCESS);
    // No output bits and input bit 0: one capture channel is open and no ASIO playback channel, so
    // the event has to come from the capture side.
    ASSERT_EQ(StartStop(host, 1, 0, 1), STATUS_SUCCESS);
    sim::clock::advance(30);
    // The zero timeout gives the driver no further time, so success means the event was already
    // set while the clock advanced.
    EXPECT_EQ(sim::process::waitEvent(host.process(), period, 0), STATUS_SUCCESS);
    ASSERT_EQ(StartStop(host, 0, 0, 1), STATUS_SUCCESS);
}

// ---- cleanup ---------------------------------------------------------------------------------------

// An ASIO host as the ASIO driver sets itself up: view, sample memory, four buffers, channels open.
struct Host {
    // The order matters: the status view yields the token, the token is the key for the sample
    // memory and for each buffer in it, and the channels are opened last, once their buffers are
    // known. The checks are EXPECT because gtest's ASSERT macros cannot be used in a constructor.
    explicit Host(Client& c) : client(c) {
        const auto view = MapStatusView(c, REQ_GROUP_STREAM, REQ_MAP_STATUS_BLOCK, 1);
        EXPECT_NE(view.address, 0u);
        key = view.token;
        const auto memory = MapSampleMemory(c, key, 32768);
        EXPECT_EQ(memory.status, STATUS_SUCCESS);
        block = static_cast<std::uint8_t*>(memory.address);
        // Index i gives direction i / 2 and channel i % 2, and the halves lie 2048 bytes apart.
        // For i = 3 and half = 1 that is direction 1, channel 1, at offset 7 * 2048 = 14336,
        // inside the 32768 bytes mapped.
        for (std::uint32_t i = 0; i < 4; ++i)
            for (std::uint32_t half = 0; half < 2; ++half)
                EXPECT_EQ(SetChannelBuffer(c, i / 2, i % 2, half, block + (i * 2 + half) * 2048, 1, key),
                          STATUS_SUCCESS);
        EXPECT_EQ(StartStop(c, 1, 3, 3), STATUS_SUCCESS);
    }
    // Held by reference, so the client must outlive the Host. The fixture keeps its clients until
    // TearDown.
    Client& client;
    std::uint64_t key = 0;
    std::uint8_t* block = nullptr;
};

bool AnyAsioBuffer(const StreamEngine* engine) {
    for (const auto& direction : engine->clientBuffers[ASIO])
        for (const auto& channel : direction)
            for (const ClientBuffer& half : channel)
                if (half.address != nullptr)
                    return true;
    return false;
}

// The host exits without a stop request, so cleanup alone has to clear the buffers, close the
// channels, stop the streams and withdraw the views.
TEST_F(CleanupTest, AHostThatDiesWhileStreamingLeavesNothingInUse) {
    Client& dying = client("dying host");
    Host host(dying);
    ASSERT_TRUE(AnyAsioBuffer(engine()));
    sim::clock::advance(20); // the capture path writes into the host's buffers
    ASSERT_EQ(IsAsioInUse(engine()), 1u);

    dying.exit();

    EXPECT_FALSE(AnyAsioBuffer(engine()));
    EXPECT_EQ(engine()->channelMask[ASIO][0], 0u);
    EXPECT_EQ(engine()->channelMask[ASIO][1], 0u);
    EXPECT_EQ(IsAsioInUse(engine()), 0u);
    EXPECT_EQ(engine()->streaming, 0u); // nothing else was open: stopped as a stop request would
    // This count covers the whole machine: both the status view and the sample memory of the dead
    // process must be gone.
    EXPECT_EQ(sim::process::live().views, 0u);
    EXPECT_EQ(rig().core()->asioProcess, nullptr);
    // Time runs on after the buffers are withdrawn, so that a stream still using them would be
    // caught here.
    sim::clock::advance(20);

    // The next host gets going with the same kind of set-up.
    Client& next = client("next host");
    Host again(next);
    EXPECT_EQ(IsAsioInUse(engine()), 1u);
    ASSERT_EQ(StartStop(next, 0, 3, 3), STATUS_SUCCESS);
}

// The ASIO channels belong to the process that opened them while any is open: another host can
// neither open nor close them, and its exit does not close them.
TEST_F(CleanupTest, AnotherProcessCannotTakeOverTheAsioChannels) {
    Client& first = client("host");
    Host host(first);
    Client& second = client("second host");
    EXPECT_EQ(StartStop(second, 1, 3, 3), STATUS_UNSUCCESSFUL);
    // A stop from the wrong process is refused as well. Both masks stay at 3, which is channels 0
    // and 1 open in each direction.
    EXPECT_EQ(StartStop(second, 0, 3, 3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(engine()->channelMask[ASIO][0], 3u);
    EXPECT_EQ(engine()->channelMask[ASIO][1], 3u);
    second.exit();
    EXPECT_EQ(engine()->channelMask[ASIO][0], 3u);
    EXPECT_EQ(engine()->channelMask[ASIO][1], 3u);
    EXPECT_EQ(rig().core()->asioChannelOwner, first.process());

    // Once the owner has closed them, another process may open them.
    ASSERT_EQ(StartStop(first, 0, 3, 3), STATUS_SUCCESS);
    Client& third = client("third host");
    EXPECT_EQ(StartStop(third, 1, 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(rig().core()->asioChannelOwner, third.process());
    EXPECT_EQ(StartStop(third, 0, 1, 0), STATUS_SUCCESS);
}

TEST_F(CleanupTest, ADyingHostLeavesOtherClientsStreamingAndTheirViews) {
    Client& panel = client("panel");
    ASSERT_NE(MapStatusView(panel, REQ_GROUP_SETTINGS, REQ_MAP_PANEL_STATUS, 1).address, 0u);
    // Opened directly on the engine and not by a request, so this channel is tied to no client
    // process. It is what keeps the streams running once both ASIO masks drop to 0.
    SetChannelActive(engine(), MME, DIRECTION_PLAYBACK, 0, 1);
    Client& dying = client("dying host");
    Host host(dying);
    sim::clock::advance(10);
    dying.exit();
    EXPECT_EQ(engine()->channelMask[ASIO][0] | engine()->channelMask[ASIO][1], 0u);
    EXPECT_TRUE(StreamsRunning(engine()));
    EXPECT_EQ(sim::process::views(panel.process()).size(), 1u);
    sim::clock::advance(10);
}

TEST_F(CleanupTest, ClosingAHandleWithdrawsOnlyThatProcesssViewsAndBlocks) {
    Client& panel = client("panel");
    Client& host = client("host");
    ASSERT_NE(MapStatusView(panel, REQ_GROUP_SETTINGS, REQ_MAP_PANEL_STATUS, 1).address, 0u);
    ASSERT_NE(MapStatusView(host, REQ_GROUP_STREAM, REQ_MAP_STATUS_BLOCK, 1).address, 0u);
    ASSERT_EQ(MapSampleMemory(host, 5, 4096).status, STATUS_SUCCESS);
    // The process lives on with its handle closed, so the views have to go at the handle's cleanup
    // and not at process exit.
    panel.closeDevice();
    EXPECT_EQ(sim::process::views(panel.process()).size(), 0u);
    // One status view and one sample block, both still mapped for the host.
    EXPECT_EQ(sim::process::views(host.process()).size(), 2u);
    host.closeDevice();
    EXPECT_EQ(sim::process::live().views, 0u);
}

TEST_F(CleanupTest, SampleBlocksOutliveTheDeviceRecordUntilTheirOwnerGoes) {
    Client& host = client("host");
    const auto block = MapSampleMemory(host, 5, 4096);
    ASSERT_EQ(block.status, STATUS_SUCCESS);
    rig().teardownCore();
    // Writes through the client's mapping after the core has been freed. This works only if the
    // block's memory does not belong to the core.
    static_cast<std::int32_t*>(block.address)[1] = 3;
    // The cleanup now runs with no device core in the extension, and still has to find and
    // withdraw the block of this process.
    host.exit();
    EXPECT_EQ(sim::process::live().views, 0u);
}

} // namespace
} // namespace veska::test

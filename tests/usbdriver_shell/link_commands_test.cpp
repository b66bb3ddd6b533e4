// Every command of the kernel link, sent by the link client through the record the child answered,
// and the interface query's checks.
#include "tests/usbdriver_shell/shell_fixture.h"

#include "common/control_interface.h"
#include "common/engine_view.h"
#include "common/stream_kind.h"

#include <cstring>

namespace shelltest {
namespace {

using linkclient::Direction;

// Each test sends commands through client 0 of the link and then reads the driver's own record and
// engine to see what the command changed. SetUp plugs the device first and takes both pointers
// once, so a test that stops or removes the device must not go on using them.
class LinkTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        plug();
        core_ = Ext()->deviceCore;
        engine_ = core_->engine;
    }
    // Takes the block by value and returns the copy that the command wrote into. The caller's own
    // block keeps its values, so an answer must be read from the return value. EXPECT is used
    // because ASSERT cannot stand in a function that returns a value.
    UsbLinkParams send(std::uint32_t code, UsbLinkParams p = {}) {
        EXPECT_TRUE(linkclient::dispatch(0, code, &p));
        return p;
    }
    DeviceCore* core_ = nullptr;
    StreamEngine* engine_ = nullptr;
};

// The callback ignores its arguments and counts here. The address of this counter also serves as
// the non-null context that an entry needs before it is called.
int g_calls = 0;
void CountCall(ULONG, ULONG, PVOID) {
    ++g_calls;
}

TEST_F(LinkTest, NotifyEntriesAreStoredByIndexAndOnlyThoseWithAContextAreCalled) {
    UsbLinkParams p{};
    p.setNotifyCallback = {0, 0, 6, CountCall, nullptr}; // stored, never called
    send(LINK_SET_NOTIFY_CALLBACK, p);
    // The slot is found from the same three values that the command carried. The entry keeps its
    // callback, but without a context it stays disabled.
    const LinkCallbackEntry& entry = core_->linkCallbacks[LinkCallbackIndex(0, 0, 6)];
    EXPECT_EQ(entry.callback, CountCall);
    EXPECT_EQ(entry.enabled, 0u);
    p.setNotifyCallback = {1, 16, 0, CountCall, &g_calls}; // outside the table: ignored
    send(LINK_SET_NOTIFY_CALLBACK, p);
    p.setNotifyCallback = {2, 0, 0, CountCall, &g_calls};
    send(LINK_SET_NOTIFY_CALLBACK, p);

    g_calls = 0;
    ASSERT_TRUE(linkclient::start(0, Direction::Render));
    Run(40);
    EXPECT_EQ(g_calls, 0);
    // The client's own render count shows that the stream did run, so the zero above means that
    // the entries were passed over and not that nothing happened.
    EXPECT_GT(linkclient::notifications(0).render, 0u);

    // Same slot as the first entry, now with a context. That is the only difference between no
    // calls and some calls.
    p.setNotifyCallback = {0, 0, 6, CountCall, &g_calls};
    send(LINK_SET_NOTIFY_CALLBACK, p);
    Run(40);
    EXPECT_GT(g_calls, 0);
    p.setNotifyCallback = {0, 0, 6, nullptr, nullptr};
    send(LINK_SET_NOTIFY_CALLBACK, p);
}

// What wdmdriver reads of the engine through the link's record follows the geometry of the rate.
TEST_F(LinkTest, TheEngineViewThroughTheLinkShowsTheStreamGeometry) {
    UsbLinkInterface link{};
    ASSERT_TRUE(linkclient::linkInterface(0, &link));
    struct Case {
        std::uint32_t rate;
        EngineView view;
    };
    // samplesPerOutUrb is packetsPerOutUrb times the rate in kHz, rounded down: 2 * 48 = 96, 2 *
    // 96 = 192, and 2 * 44.1 gives 88.
    const Case cases[] = {{48000, {50, 96, 2, 4}}, {96000, {98, 192, 2, 4}}, {44100, {48, 88, 2, 4}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        linkclient::setFormat(0, c.rate, 24);
        // The link record was fetched once, before the loop, so its DispatchContext has to stay
        // valid across rate changes while the view is read anew after each one.
        const EngineView view = ReadEngineView(link.DispatchContext);
        EXPECT_EQ(view.maxInSamples, c.view.maxInSamples);
        EXPECT_EQ(view.samplesPerOutUrb, c.view.samplesPerOutUrb);
        EXPECT_EQ(view.packetsPerOutUrb, c.view.packetsPerOutUrb);
        EXPECT_EQ(view.bufferCount, c.view.bufferCount);
    }
    // A null context yields a buffer count of 0, which a reader takes as not opened.
    EXPECT_EQ(ReadEngineView(nullptr).bufferCount, 0u);
}

TEST_F(LinkTest, ClientBufferOfInstanceZeroRegistersBothChannelsInterleavedAndOtherInstancesNothing) {
    LONG buffer[64] = {};
    UsbLinkParams p{};
    p.setClientBuffer = {1, 0, 2, 2, buffer, sizeof buffer, 2};
    send(LINK_SET_CLIENT_BUFFER, p);
    // These references stay bound to the table slots, so the later checks on left and right see
    // what each following command did to them.
    const ClientBuffer& left = engine_->clientBuffers[MME][1][0][0];
    const ClientBuffer& right = engine_->clientBuffers[MME][1][1][0];
    EXPECT_EQ(left.address, buffer);
    // Interleaved stereo: the right channel starts one sample after the left and both step by 2,
    // so left takes samples 0, 2, 4 and right takes 1, 3, 5.
    EXPECT_EQ(right.address, buffer + 1);
    EXPECT_EQ(left.stride, 2u);
    EXPECT_EQ(right.stride, 2u);

    p.setClientBuffer = {1, 1, 2, 2, buffer + 8, 0, 2}; // channels 2 and 3 do not exist
    send(LINK_SET_CLIENT_BUFFER, p);
    p.setClientBuffer = {2, 0, 2, 2, buffer + 8, 0, 2}; // no direction 2
    send(LINK_SET_CLIENT_BUFFER, p);
    EXPECT_EQ(left.address, buffer);
    p.setClientBuffer = {1, 9, 2, 2, buffer + 8, 0, 2}; // instance 9: MMEDOLBY channels 0 and 1
    send(LINK_SET_CLIENT_BUFFER, p);
    // Channel 1 of the pair starts at buffer + 8 + 1, which is buffer + 9.
    EXPECT_EQ(engine_->clientBuffers[MMEDOLBY][1][1][0].address, buffer + 9);

    // A null address unregisters the pair. Both registrations are withdrawn before the test
    // returns because the buffer lives on its stack and the engine holds bare pointers to it.
    p.setClientBuffer = {1, 0, 2, 2, nullptr, 0, 0};
    send(LINK_SET_CLIENT_BUFFER, p);
    EXPECT_EQ(left.address, nullptr);
    EXPECT_EQ(right.address, nullptr);
    p.setClientBuffer = {1, 9, 2, 2, nullptr, 0, 0};
    send(LINK_SET_CLIENT_BUFFER, p);
}

TEST_F(LinkTest, StartOpensChannelsStopClosesThemAndDirectionFourStopsStreamingAltogether) {
    WdmAudioRingBuffer ring{};
    std::vector<LONG> storage(16384);
    InitRingBuffer(&ring, 4, 16384, storage.data(), 2, 4);
    UsbLinkParams p{};
    p.attachRing = {0, 0, 0, 2, &ring, 2};
    send(LINK_ATTACH_RING, p);
    // One command with a count of 2 puts the same ring into the slots of channels 0 and 1.
    EXPECT_EQ(engine_->clientRings[MME][0][0], &ring);
    EXPECT_EQ(engine_->clientRings[MME][0][1], &ring);

    p.stream = {0, 0, 0, 2};
    send(LINK_START_STREAM, p);
    // Channels 0 and 1 set bits 0 and 1 of the mask, which makes 3.
    EXPECT_EQ(engine_->channelMask[MME][0], 3u);
    EXPECT_EQ(engine_->streaming, 1u);
    // The result member starts at 9, a value none of the expected answers has, so a command that
    // wrote nothing would show.
    p.queryStreamActive = {MME, 0, 9};
    EXPECT_EQ(send(LINK_QUERY_STREAM_ACTIVE, p).queryStreamActive.result, 1u);
    // With -1 for both values the query matches any open stream and answers 1 plus the index of
    // the kind it found, which leaves 0 free to mean none.
    p.queryStreamActive = {-1, -1, 9};
    EXPECT_EQ(send(LINK_QUERY_STREAM_ACTIVE, p).queryStreamActive.result, 1u + MME);
    p.queryStreamActive = {ASIO, 1, 9};
    EXPECT_EQ(send(LINK_QUERY_STREAM_ACTIVE, p).queryStreamActive.result, 0u);
    Run(30);

    // Direction 0: the channels close and the peaks go to 0; streaming goes on.
    p.stream = {0, 0, 0, 2};
    send(LINK_STOP_STREAM, p);
    EXPECT_EQ(engine_->channelMask[MME][0], 0u);
    EXPECT_EQ(engine_->streaming, 1u);
    for (UCHAR peak : core_->statusBlock->peak)
        EXPECT_EQ(peak, 0);

    // Direction 4 stops streaming even while channels are open.
    p.stream = {0, 0, 0, 2};
    send(LINK_START_STREAM, p);
    p.stream = {4, 0, 0, 0};
    send(LINK_STOP_STREAM, p);
    EXPECT_EQ(engine_->streaming, 0u);
    EXPECT_EQ(engine_->outStream, nullptr);
    // The mask survives direction 4, so the channels still need their own stop below.
    EXPECT_EQ(engine_->channelMask[MME][0], 3u);

    p.stream = {0, 0, 0, 2};
    send(LINK_STOP_STREAM, p);
    // The ring and its storage are locals, so the engine must let go of them before the test ends.
    p.attachRing = {0, 0, 0, 2, nullptr, 0};
    send(LINK_ATTACH_RING, p);
    EXPECT_EQ(engine_->clientRings[MME][0][0], nullptr);
}

TEST_F(LinkTest, FormatChangesTheRateThroughTheSetterAndAnswersItsStatus) {
    EXPECT_EQ(linkclient::setFormat(0, 48000, 24), 0u);
    EXPECT_EQ(engine_->sampleRate, 48000u);
    // The rate is held in both the engine and the status block; a change has to reach both, and
    // the client must read the same value back.
    EXPECT_EQ(core_->statusBlock->sampleRate, 48000u);
    EXPECT_EQ(linkclient::sampleRate(0), 48000u);
    EXPECT_EQ(linkclient::setFormat(0, 96000, 16, true), 0u);
    EXPECT_EQ(engine_->sampleRate, 96000u);
    EXPECT_EQ(core_->statusBlock->captureBits, 16u);
    // A rate outside the table changes nothing and is refused, so that no stream adopts it.
    EXPECT_EQ(linkclient::setFormat(0, 22050, 16), static_cast<ULONG>(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(engine_->sampleRate, 96000u);
    EXPECT_EQ(core_->statusBlock->captureBits, 16u);
    EXPECT_EQ(linkclient::bufferFrames(0), engine_->bufferSize);
}

TEST_F(LinkTest, FixedAnswersAndIgnoredCodes) {
    UsbLinkParams p{};
    p.queryReserved = {5, 6, 7};
    EXPECT_EQ(send(LINK_QUERY_RESERVED, p).queryReserved.result, 0u);
    const UsbLinkParams counts = send(LINK_GET_CHANNEL_COUNTS);
    EXPECT_EQ(counts.pair.first, 2u);
    EXPECT_EQ(counts.pair.second, 2u);
    const UsbLinkParams bits = send(LINK_GET_CONTAINER_BITS);
    EXPECT_EQ(bits.pair.first, 32u);
    EXPECT_EQ(bits.pair.second, 32u);

    // Codes that do nothing leave the block and the record as they were.
    const std::vector<std::uint8_t> before(reinterpret_cast<std::uint8_t*>(core_),
                                           reinterpret_cast<std::uint8_t*>(core_) + sizeof(DeviceCore));
    for (std::uint32_t code : {1u, 13u, 14u, 15u, 16u, 21u, 24u, 1000u}) {
        UsbLinkParams q;
        // Filling the whole block, padding included, makes any byte that a command writes visible
        // to memcmp.
        std::memset(&q, 0xA5, sizeof q);
        const UsbLinkParams after = send(code, q);
        EXPECT_EQ(std::memcmp(&after, &q, sizeof q), 0) << code;
    }
    // This compares the bytes of DeviceCore itself; the engine and the status block are reached
    // through pointers, so only their addresses take part.
    EXPECT_EQ(std::memcmp(before.data(), core_, sizeof(DeviceCore)), 0);
}

TEST_F(LinkTest, MidiQueuesAndPortCounting) {
    UsbLinkParams p{};
    p.midiRead = {0, 0};
    // An empty ring answers 0xFFFF, which no single byte can equal.
    EXPECT_EQ(send(LINK_MIDI_READ_BYTE, p).midiRead.result, 0xFFFFu);
    int written = 0;
    // 2100 writes overrun the ring on purpose: 2048 answer 1 and the last 52 answer 0. The result
    // is preset to 9 each time, so an unanswered write would spoil the sum.
    for (int i = 0; i < 2100; ++i) {
        p.midiWrite = {0x1234, 9};
        written += static_cast<int>(send(LINK_MIDI_WRITE_BYTE, p).midiWrite.result);
    }
    EXPECT_EQ(written, 2048); // the MIDI OUT ring's size; then 0
    UCHAR byte = 0;
    ASSERT_EQ(ReadRingBuffer(&engine_->midiOutRing, &byte, 1), 1);
    EXPECT_EQ(byte, 0x12); // the second byte of the member

    // Port counting: input opens empty the MIDI IN ring the first time.
    const UCHAR incoming[3] = {1, 2, 3};
    // These bytes arrive before any input open, so the first open must discard them and the read
    // after it finds nothing.
    WriteRingBuffer(&engine_->midiInRing, incoming, 3);
    p.midiPortOpen = {1, 1, 1};
    send(LINK_MIDI_PORT_OPEN, p);
    // The two tables are indexed in opposite ways: port 1, the input, counts in
    // midiPortCounters[1] but sets midiPortOpen[0], while port 0 sets midiPortOpen[1].
    EXPECT_EQ(core_->midiPortCounters[1], 1);
    EXPECT_EQ(engine_->midiPortOpen[0], 1u);
    p.midiRead = {1, 0};
    EXPECT_EQ(send(LINK_MIDI_READ_BYTE, p).midiRead.result, 0xFFFFu);
    WriteRingBuffer(&engine_->midiInRing, incoming, 3);
    p.midiRead = {1, 0};
    EXPECT_EQ(send(LINK_MIDI_READ_BYTE, p).midiRead.result, 1u);
    p.midiPortOpen = {0, 1, 0};
    send(LINK_MIDI_PORT_OPEN, p);
    EXPECT_EQ(engine_->midiPortOpen[1], 1u);
    p.midiPortOpen = {2, 1, 0}; // no port 2
    send(LINK_MIDI_PORT_OPEN, p);
    p.midiPortOpen = {0, 7, 0}; // no operation 7
    send(LINK_MIDI_PORT_OPEN, p);
    EXPECT_EQ(core_->midiPortCounters[0], 1);
    // The last input close empties the ring again.
    p.midiPortOpen = {1, 0, 1};
    // Two of the three bytes are still queued here, as only one was read, so the zero fill count
    // below comes from the close.
    send(LINK_MIDI_PORT_OPEN, p);
    EXPECT_EQ(engine_->midiPortOpen[0], 0u);
    EXPECT_EQ(GetRingFillCount(&engine_->midiInRing), 0);

    p.single.result = 9;
    // The query form clears both counters as well as answering 0. Port 0 was still counted as open
    // at this point.
    EXPECT_EQ(send(LINK_MIDI_RESET_QUERY, p).single.result, 0u);
    EXPECT_EQ(core_->midiPortCounters[0], 0);
    EXPECT_EQ(core_->midiPortCounters[1], 0);
    // Planted directly so that the plain reset has something to clear.
    core_->midiPortCounters[0] = 4;
    send(LINK_MIDI_RESET);
    EXPECT_EQ(core_->midiPortCounters[0], 0);
}

// The interface query as the child's driver sends it, with the request's own status.
PnpAnswer QueryLink(PDEVICE_OBJECT child, UsbLinkInterface* record, USHORT size, USHORT version,
                    const GUID* type = &GUID_DEVINTERFACE_CONTROL) {
    struct Args {
        UsbLinkInterface* record;
        USHORT size, version;
        const GUID* type;
    } args{record, size, version, type};
    // The request starts out with status 0xC0000123, so getting that value back means the driver
    // left the request's status alone.
    return SendPnp(
        child, IRP_MN_QUERY_INTERFACE,
        [&args](PIO_STACK_LOCATION s) {
            s->Parameters.QueryInterface.InterfaceType = args.type;
            s->Parameters.QueryInterface.Size = args.size;
            s->Parameters.QueryInterface.Version = args.version;
            s->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(args.record);
        },
        NtStatus(0xC0000123));
}

TEST_F(LinkTest, QueryWithVersionZeroFillsNothingATooSmallOneIsRefusedAndEachAnsweredOneCounts) {
    PDEVICE_OBJECT child = Pdo(kChildPath);
    UsbLinkInterface record;
    std::memset(&record, 0x5A, sizeof record);
    UsbLinkInterface untouched = record;
    EXPECT_EQ(QueryLink(child, &record, 56, 0).status, NtStatus(0xC0000123));
    EXPECT_EQ(std::memcmp(&record, &untouched, sizeof record), 0);
    // One byte short of the 56-byte record: refused, and no reference is taken, so the count stays
    // at the client's own 1.
    EXPECT_EQ(QueryLink(child, &record, 55, 1).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Ext()->linkRefCount, 1);

    EXPECT_EQ(QueryLink(child, &record, 56, 1).status, STATUS_SUCCESS);
    EXPECT_EQ(record.Instance, 1u); // the child's index, before the client sets its own
    EXPECT_EQ(record.DispatchContext, core_);
    EXPECT_EQ(Ext()->linkRefCount, 2);
    record.InterfaceReference(record.Context);
    EXPECT_EQ(Ext()->linkRefCount, 3);
    record.InterfaceDereference(record.Context);
    // One release pairs with the InterfaceReference call and the other with the answered query,
    // which itself took a reference. The count goes 3, 2, 1 and leaves the client's own.
    record.InterfaceDereference(record.Context);
    EXPECT_EQ(Ext()->linkRefCount, 1);
}

} // namespace
} // namespace shelltest

// What a filter's handle answers: its pins, data ranges, nodes, connections and physical connections;
// the data intersection with the miniport's answer first and the port's generic one after it; the
// miniport's automation tables with the verbs each item allows; and malformed requests.
#include "tests/platform_ks/ks_fixture.h"

#include "platform/portcls/ks_guids.h"
#include "platform/sim/portcls.h"

#include <cstring>

namespace kstest {
namespace {

// Gives each test an open handle on the wave filter. Nothing here closes it: KsTest::TearDown ends
// the process, which closes its handles, and then checks that no filter or pin is left.
class KsFilterTest : public KsTest {
protected:
    void SetUp() override {
        KsTest::SetUp();
        filter = openFilter();
        ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    }

    // Sends one pin property, checks its error and returns the value. The value starts zeroed and
    // request() copies the output buffer back even after a failure, so a refusal that writes
    // nothing yields a zero T. The name check for pins 1 and 3 relies on this when it compares
    // with an empty GUID.
    template <class T>
    T pinAnswer(ULONG id, ULONG pin, DWORD expected = ERROR_SUCCESS) {
        T value{};
        EXPECT_EQ(get(filter, PinProperty(KSPROPSETID_Pin, id, pin), &value), expected) << "id " << id;
        return value;
    }

    // A data intersection request for pin with these client ranges; value as the answer.
    DWORD intersect(ULONG pin, const std::vector<KSDATARANGE_AUDIO>& ranges, void* value, ULONG valueBytes,
                    DWORD* bytes) {
        // Lays out a KSP_PIN, a KSMULTIPLE_ITEM and the ranges at a stride of 88 bytes, which is
        // the 84 bytes of a range's fields rounded up to a multiple of 8. Two ranges take 32 + 8 +
        // 176 = 216 bytes, with the second at offset 128.
        std::vector<std::uint8_t> in(sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM) + ranges.size() * 88);
        const KSP_PIN head = PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, pin);
        std::memcpy(in.data(), &head, sizeof head);
        // The list's size counts its own 8-byte head and the padded ranges but not the KSP_PIN:
        // 184 for two ranges.
        const KSMULTIPLE_ITEM list{static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + ranges.size() * 88),
                                   static_cast<ULONG>(ranges.size())};
        std::memcpy(in.data() + sizeof head, &list, sizeof list);
        for (std::size_t i = 0; i < ranges.size(); ++i)
            std::memcpy(in.data() + sizeof head + sizeof list + i * 88, &ranges[i], sizeof ranges[i]);
        return request(filter, in.data(), static_cast<ULONG>(in.size()), value, valueBytes, bytes);
    }

    HANDLE filter = INVALID_HANDLE_VALUE;
};

// A 16-bit PCM range from 44100 to 48000 Hz. Tests vary the channel count to be refused by the
// miniport, and the major format to be refused by the identifier match that comes before it.
KSDATARANGE_AUDIO ClientRange(ULONG channels = 2, const GUID& major = KSDATAFORMAT_TYPE_AUDIO) {
    return {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, major, KSDATAFORMAT_SUBTYPE_PCM,
             KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
            channels,
            16,
            16,
            44100,
            48000};
}

// Pins 1 and 3 have no communication and no name, so their name query must fail while their other
// properties still answer.
TEST_F(KsFilterTest, PinsAnswerWhatTheirDescriptionSays) {
    struct Case {
        ULONG pin;
        KSPIN_DATAFLOW flow;
        KSPIN_COMMUNICATION communication;
        GUID name;
        DWORD nameError;
    };
    const Case cases[] = {
        {0, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, KSAUDFNAME_PC_SPEAKER, ERROR_SUCCESS},
        {1, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, {}, ERROR_NOT_FOUND},
        {2, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, KSAUDFNAME_RECORDING_CONTROL, ERROR_SUCCESS},
        {3, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, {}, ERROR_NOT_FOUND},
    };
    ULONG count = 0;
    EXPECT_EQ(get(filter, Property(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES), &count), ERROR_SUCCESS);
    EXPECT_EQ(count, 4u);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pin " << c.pin);
        EXPECT_EQ(pinAnswer<KSPIN_DATAFLOW>(KSPROPERTY_PIN_DATAFLOW, c.pin), c.flow);
        EXPECT_EQ(pinAnswer<KSPIN_COMMUNICATION>(KSPROPERTY_PIN_COMMUNICATION, c.pin), c.communication);
        EXPECT_EQ(pinAnswer<GUID>(KSPROPERTY_PIN_CATEGORY, c.pin), KSCATEGORY_AUDIO);
        EXPECT_EQ(pinAnswer<GUID>(KSPROPERTY_PIN_NAME, c.pin, c.nameError), c.name);
        EXPECT_EQ(pinAnswer<ULONG>(KSPROPERTY_PIN_NECESSARYINSTANCES, c.pin), 0u);
    }

    // Data ranges: a size query, then the list (each range at an 8-byte boundary).
    const KSP_PIN ranges = PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, 0);
    DWORD bytes = 0;
    // Without an output buffer the request fails but still reports the size it needs: an 8-byte
    // head and one padded range, 96 bytes.
    EXPECT_EQ(request(filter, &ranges, sizeof ranges, nullptr, 0, &bytes), ERROR_MORE_DATA);
    EXPECT_EQ(bytes, sizeof(KSMULTIPLE_ITEM) + 88);
    std::vector<std::uint8_t> list(bytes);
    EXPECT_EQ(request(filter, &ranges, sizeof ranges, list.data(), bytes, &bytes), ERROR_SUCCESS);
    KSMULTIPLE_ITEM head{};
    KSDATARANGE_AUDIO range{};
    std::memcpy(&head, list.data(), sizeof head);
    std::memcpy(&range, list.data() + sizeof head, sizeof range);
    EXPECT_EQ(head.Count, 1u);
    EXPECT_EQ(head.Size, bytes);
    EXPECT_EQ(range.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    EXPECT_EQ(range.MaximumSampleFrequency, 48000u);
}

TEST_F(KsFilterTest, TopologyAndPhysicalConnectionsAreTheFiltersAndPortClasss) {
    struct {
        KSMULTIPLE_ITEM head;
        GUID ids[4];
    } categories{}, nodes{};
    EXPECT_EQ(get(filter, Property(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CATEGORIES), &categories),
              ERROR_SUCCESS);
    ASSERT_EQ(categories.head.Count, 3u); // the WavePci port's own: the description lists none
    EXPECT_EQ(categories.ids[0], KSCATEGORY_AUDIO);
    EXPECT_EQ(categories.ids[1], KSCATEGORY_RENDER);
    EXPECT_EQ(categories.ids[2], KSCATEGORY_CAPTURE);
    EXPECT_EQ(get(filter, Property(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES), &nodes), ERROR_SUCCESS);
    ASSERT_EQ(nodes.head.Count, 2u);
    EXPECT_EQ(nodes.ids[0], KSNODETYPE_DAC);
    EXPECT_EQ(nodes.ids[1], KSNODETYPE_ADC);
    struct {
        KSMULTIPLE_ITEM head;
        KSTOPOLOGY_CONNECTION c[4];
    } connections{};
    EXPECT_EQ(get(filter, Property(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS), &connections),
              ERROR_SUCCESS);
    ASSERT_EQ(connections.head.Count, 4u);
    EXPECT_EQ(connections.c[0].FromNode, KSFILTER_NODE);
    // KSFILTER_NODE stands for the filter itself, so this connection enters node 0 from one of the
    // filter's own pins.
    EXPECT_EQ(connections.c[0].ToNode, 0u);
    EXPECT_EQ(connections.c[3].ToNodePin, 2u);

    struct {
        KSPIN_PHYSICALCONNECTION head;
        WCHAR rest[300];
    } peer{};
    // Pin 1 takes no client connections; it is wired to pin 0 of the topology filter, and the
    // answer names that filter by its symbolic link.
    EXPECT_EQ(get(filter, PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_PHYSICALCONNECTION, 1), &peer),
              ERROR_SUCCESS);
    EXPECT_EQ(peer.head.Pin, 0u);
    std::u16string link(peer.head.SymbolicLinkName);
    ASSERT_GT(link.size(), 4u);
    link[1] = u'\\'; // the kernel's "\??\" is the program's "\\?\"
    EXPECT_EQ(link, filterPath(kTopologyName));
    // The Size and Pin fields take 8 bytes, then each character and the terminator take two: a
    // 50-character path gives 8 + 2 * 51 = 110.
    EXPECT_EQ(peer.head.Size, 8 + 2 * (filterPath(kTopologyName).size() + 1));
    // Pin 0 is a sink for clients to connect to, so it has no physical connection to report.
    EXPECT_EQ(get(filter, PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_PHYSICALCONNECTION, 0), &peer),
              ERROR_NOT_FOUND);

    // The topology filter answers from its own description.
    HANDLE topology = openFilter(kTopologyName);
    ASSERT_NE(topology, INVALID_HANDLE_VALUE);
    ULONG count = 0;
    EXPECT_EQ(get(topology, Property(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES), &count), ERROR_SUCCESS);
    EXPECT_EQ(count, 4u);
    HANDLE pin = nullptr;
    EXPECT_EQ(createPin(topology, Connect(0), &pin),
              ERROR_INVALID_FUNCTION); // no streams on a topology filter
}

// Takes one request from the size query through a short buffer to the full answer, then shows
// which ranges are passed on. The 82 bytes are a 64-byte KSDATAFORMAT and an 18-byte WAVEFORMATEX.
TEST_F(KsFilterTest, IntersectionAsksTheMiniportFirstAndFallsBackToThePortsAnswer) {
    struct Answer {
        KSDATAFORMAT head;
        WAVEFORMATEX wave;
    } answer{};
    DWORD bytes = 0;
    // A size query reaches the miniport with an output length of 0.
    EXPECT_EQ(intersect(kRenderPin, {ClientRange()}, nullptr, 0, &bytes), ERROR_MORE_DATA);
    EXPECT_EQ(bytes, 82u);
    EXPECT_EQ(record().lastOutputLength, 0u);
    // A length of 40 is no size query, yet it is too short for 82 bytes, so the error differs from
    // the one for length 0.
    EXPECT_EQ(intersect(kRenderPin, {ClientRange()}, &answer, 40, &bytes), ERROR_INSUFFICIENT_BUFFER);
    // The miniport refuses the one-channel range; the second range is offered next.
    EXPECT_EQ(intersect(kRenderPin, {ClientRange(1), ClientRange()}, &answer, 82, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, 82u);
    EXPECT_EQ(answer.head.FormatSize, 82u);
    EXPECT_EQ(answer.wave.nSamplesPerSec, 48000u);

    // Ranges whose identifiers do not match never reach the miniport; a null major format matches any.
    const long before = record().intersections;
    EXPECT_EQ(intersect(kRenderPin, {ClientRange(2, KSDATAFORMAT_SUBTYPE_ANALOG)}, &answer, 82, &bytes),
              ERROR_NO_MATCH);
    // An unchanged count shows that the refusal came before the miniport was asked.
    EXPECT_EQ(record().intersections, before);
    EXPECT_EQ(intersect(kRenderPin, {ClientRange(2, KSDATAFORMAT_WILDCARD)}, &answer, 82, &bytes),
              ERROR_SUCCESS);

    // Pin 2: the miniport leaves it to the port, which answers the range as a format head.
    KSDATAFORMAT generic{};
    EXPECT_EQ(intersect(kCapturePin, {ClientRange()}, nullptr, 0, &bytes), ERROR_MORE_DATA);
    EXPECT_EQ(bytes, sizeof(KSDATAFORMAT));
    EXPECT_EQ(
        intersect(kCapturePin, {ClientRange(2, KSDATAFORMAT_WILDCARD)}, &generic, sizeof generic, &bytes),
        ERROR_SUCCESS);
    EXPECT_EQ(generic.FormatSize, sizeof(KSDATAFORMAT));
    // The client's major format was the wildcard, so the audio type here cannot have been copied
    // from its range.
    EXPECT_EQ(generic.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
    EXPECT_EQ(generic.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
}

// Sends verbs to items that do and do not list them, then compares the handler counts with the
// requests that should have got through.
TEST_F(KsFilterTest, AutomationItemsGetOnlyTheVerbsTheyList) {
    ULONG value = 0x1234;
    const KSPROPERTY set = Property(kTestSet, kValue, KSPROPERTY_TYPE_SET);
    EXPECT_EQ(request(filter, &set, sizeof set, &value, sizeof value), ERROR_SUCCESS);
    value = 0;
    EXPECT_EQ(get(filter, Property(kTestSet, kValue), &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(get(filter, Property(kTestSet, kValue, KSPROPERTY_TYPE_BASICSUPPORT), &value), ERROR_SUCCESS);
    EXPECT_EQ(value, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);

    // The targets: the miniport, and no stream for a filter request; the stream for a pin's.
    EXPECT_EQ(get(filter, Property(kTestSet, kTargets), &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 1u);
    HANDLE pin = nullptr;
    ASSERT_EQ(createPin(filter, Connect(kRenderPin), &pin), ERROR_SUCCESS);
    EXPECT_EQ(get(pin, Property(kTestSet, kPinTargets), &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 3u);
    // The item is found through the pin only; the same set and id sent to the filter are unknown
    // there.
    EXPECT_EQ(get(filter, Property(kTestSet, kPinTargets), &value), ERROR_NOT_FOUND);

    // Node 0's channel configuration: SET reaches the handler, GET is refused before it.
    const KSP_NODE config =
        NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0, KSPROPERTY_TYPE_SET);
    ULONG mask = 3;
    EXPECT_EQ(request(filter, &config, sizeof config, &mask, sizeof mask), ERROR_SUCCESS);
    EXPECT_EQ(get(filter,
                  NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0, KSPROPERTY_TYPE_GET),
                  &mask),
              ERROR_INVALID_FUNCTION);
    // Node 1 does not have this property at all, so the error is "not found" and not the refused
    // verb that node 0 gives.
    EXPECT_EQ(get(filter,
                  NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, 1, KSPROPERTY_TYPE_SET),
                  &mask),
              ERROR_NOT_FOUND);

    // The reference is to the fixture's single Record, which the next record() call refills. So
    // far kValue has had a SET, a GET and a basic support query, which makes 3; the refused and
    // unknown requests add nothing.
    const Record& r = record();
    EXPECT_EQ(r.handlerCalls[0], 1); // channel config
    EXPECT_EQ(r.handlerCalls[kValue], 3);
    EXPECT_EQ(r.handlerCalls[kTargets], 1);
    EXPECT_EQ(r.handlerCalls[kPinTargets], 1);
    // A verb the item does not list never reaches its handler.
    EXPECT_EQ(request(filter, &set, sizeof set, &value, sizeof value), ERROR_SUCCESS);
    const KSPROPERTY setTargets = Property(kTestSet, kTargets, KSPROPERTY_TYPE_SET);
    EXPECT_EQ(request(filter, &setTargets, sizeof setTargets, &value, sizeof value), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(record().handlerCalls[kTargets], 1);

    // No table lists an event.
    std::uint8_t* event = memory(64);
    const KSEVENT formatChange{KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_FORMATCHANGE, 1};
    std::memcpy(event, &formatChange, sizeof formatChange);
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(filter, IOCTL_KS_ENABLE_EVENT, event, 40, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
}

// Sets kValue to 7 and notes its handler count, sends requests that must fail, and then checks
// that both are unchanged.
TEST_F(KsFilterTest, MalformedRequestsGetAClearErrorAndChangeNothing) {
    ULONG value = 7;
    const KSPROPERTY set = Property(kTestSet, kValue, KSPROPERTY_TYPE_SET);
    ASSERT_EQ(request(filter, &set, sizeof set, &value, sizeof value), ERROR_SUCCESS);
    // Kept as a number, because record() refills the object it returns.
    const long calls = record().handlerCalls[kValue];

    struct Case {
        const char* what;
        std::vector<std::uint8_t> input;
        ULONG valueBytes;
        DWORD error;
    };
    // Turns a structure into request bytes. A keep below its size cuts the request short: 8 of a
    // KSPROPERTY's 24 bytes end inside the set GUID, and 24 of a KSP_NODE's 32 leave out the node
    // id.
    auto bytesOf = [](const auto& record, std::size_t keep = sizeof(record)) {
        std::vector<std::uint8_t> out(keep);
        std::memcpy(out.data(), &record, std::min(keep, sizeof record));
        return out;
    };
    const GUID unknownSet = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
    KSDATARANGE_AUDIO client = ClientRange();
    // Builds a request with one padded range, whose true list size is 8 + 88 = 96, and lets the
    // caller misstate the list size, the count or the range's FormatSize. Each call changes the
    // shared client, but the returned vector has its own copy of the bytes.
    auto intersection = [&](ULONG listSize, ULONG count, ULONG formatSize) {
        std::vector<std::uint8_t> in(sizeof(KSP_PIN) + 8 + 88);
        const KSP_PIN head = PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, 0);
        const KSMULTIPLE_ITEM list{listSize, count};
        client.DataRange.FormatSize = formatSize;
        std::memcpy(in.data(), &head, sizeof head);
        std::memcpy(in.data() + sizeof head, &list, sizeof list);
        std::memcpy(in.data() + sizeof head + 8, &client, sizeof client);
        return in;
    };
    // The filter has pins 0 to 3, so pin 4 is the first invalid one. In the range lists, 200
    // exceeds the 96 bytes sent and 4 is below the 8-byte head. A FormatSize of 40 is below the 64
    // bytes of a range head, and 120 exceeds the 88 left after the list head. A count of 2 finds
    // nothing behind the first range, because its 84 bytes are padded to 88.
    const std::vector<Case> cases = {
        {"shorter than a property", bytesOf(Property(kTestSet, kValue), 8), 4, ERROR_INVALID_USER_BUFFER},
        {"an unknown set", bytesOf(Property(unknownSet, 0)), 4, ERROR_NOT_FOUND},
        {"an unknown id", bytesOf(Property(kTestSet, 99)), 4, ERROR_NOT_FOUND},
        {"two verbs", bytesOf(Property(kTestSet, kValue, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET)), 4,
         ERROR_INVALID_PARAMETER},
        {"no verb", bytesOf(Property(kTestSet, kValue, 0)), 4, ERROR_INVALID_PARAMETER},
        {"a pin request without its pin", bytesOf(Property(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW)), 4,
         ERROR_INVALID_USER_BUFFER},
        {"a pin past the last", bytesOf(PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, 4)), 4,
         ERROR_INVALID_PARAMETER},
        {"a node past the last",
         bytesOf(NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, 9, KSPROPERTY_TYPE_SET)), 4,
         ERROR_INVALID_PARAMETER},
        {"a node request without its node",
         bytesOf(NodeProperty(KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, 0, KSPROPERTY_TYPE_SET),
                 24),
         4, ERROR_INVALID_USER_BUFFER},
        {"a value too small", bytesOf(PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, 0)), 2,
         ERROR_INSUFFICIENT_BUFFER},
        {"a range list larger than the request", intersection(200, 1, 84), 82, ERROR_INVALID_USER_BUFFER},
        {"a range list shorter than its head", intersection(4, 1, 84), 82, ERROR_INVALID_USER_BUFFER},
        {"a range shorter than a range head", intersection(96, 1, 40), 82, ERROR_INVALID_USER_BUFFER},
        {"a range longer than its list", intersection(96, 1, 120), 82, ERROR_INVALID_USER_BUFFER},
        {"more ranges than the list holds", intersection(96, 2, 84), 82, ERROR_INVALID_USER_BUFFER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> answer(c.valueBytes);
        EXPECT_EQ(
            request(filter, c.input.data(), static_cast<ULONG>(c.input.size()), answer.data(), c.valueBytes),
            c.error);
    }

    // Addresses that are not the program's.
    std::uint8_t* in = memory(64);
    // Hides the fixture's get() for the rest of the test, which is why the last read is written
    // this->get.
    const KSPROPERTY get = Property(kTestSet, kValue);
    std::memcpy(in, &get, sizeof get);
    // Static storage of the test program and not pages from memory(), so it lies outside what the
    // simulated process owns. It is paired with a valid pointer both times, first as the output
    // and then as the input.
    static std::uint8_t notTheProgramsMemory[64];
    std::memcpy(notTheProgramsMemory, &get, sizeof get);
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, in, sizeof get, notTheProgramsMemory + 32, 4,
                                 &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
    EXPECT_FALSE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, notTheProgramsMemory, sizeof get, in + 32, 4,
                                 &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
    // Stream requests go to pins only.
    EXPECT_FALSE(DeviceIoControl(filter, IOCTL_KS_WRITE_STREAM, nullptr, 0, in, 56, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);

    // Compared before the read below, because that read runs the handler once more.
    EXPECT_EQ(record().handlerCalls[kValue], calls);
    value = 0;
    EXPECT_EQ(this->get(filter, Property(kTestSet, kValue), &value), ERROR_SUCCESS);
    EXPECT_EQ(value, 7u);
}

} // namespace
} // namespace kstest

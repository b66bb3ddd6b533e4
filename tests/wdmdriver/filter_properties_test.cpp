// The filters' own property handlers: the two request checks they share, the wave filter's component
// id, and the channel configuration of its DAC node, reached through the wave filter's description as
// Port Class reaches them.
#include "tests/support/machine_test.h"
#include "tests/wdmdriver/formats.h"
#include "tests/wdmdriver/wdm_probe.h"

#include "platform/portcls/ks_requests.h"
#include "wdmdriver/filter_pins.h"
#include "wdmdriver/filter_properties.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace wdmtest {
namespace {

constexpr ULONG GET = PCPROPERTY_ITEM_FLAG_GET;
constexpr ULONG SET = PCPROPERTY_ITEM_FLAG_SET;
constexpr ULONG BASIC = PCPROPERTY_ITEM_FLAG_BASICSUPPORT;
// The four fill bytes 0xA5 read as one word, in either byte order.
constexpr ULONG UNTOUCHED = 0xA5A5A5A5;

// A request with a value buffer of `size` bytes (none for size 0 unless `buffer` says so), filled
// with a pattern so that what a handler wrote shows.
struct Request {
    // The request points into this object's own array, so a Request has to stay where it was built
    // and must not be copied. The size given is what the handler is told; the array behind it is
    // always 128 bytes.
    Request(ULONG verb, ULONG size, bool buffer = true) {
        value.fill(0xA5);
        r.Verb = verb;
        r.Node = PCFILTER_NODE;
        r.ValueSize = size;
        r.Value = buffer ? value.data() : nullptr;
    }
    PCPROPERTY_REQUEST r{};
    // Larger than any size the tests pass, so a handler that writes past the stated size still
    // lands in the pattern, where it can be seen.
    std::array<std::uint8_t, 128> value{};
};

// Copied out because a byte array need not be aligned for a ULONG.
ULONG FirstWord(const Request& q) {
    ULONG word = 0;
    std::memcpy(&word, q.value.data(), sizeof word);
    return word;
}

TEST(PropertyChecks, BasicSupportAnswersWhatTheBufferHolds) {
    struct Case {
        ULONG size;
        ULONG typeId;
        NTSTATUS status;
        ULONG answered;
    };
    // Size 0 asks for the size and is told 40. From 1 to 3 bytes nothing fits, from 4 to 39 the
    // access flags alone are written, and from 40 up the full description. Type 0xFFFF has no
    // description: a buffer of 40 or 64 gets 4 bytes, although its size query is told 40 like the
    // others.
    const Case cases[] = {
        {0, 7, STATUS_BUFFER_OVERFLOW, 40}, {0, 0xFFFF, STATUS_BUFFER_OVERFLOW, 40},
        {1, 7, STATUS_BUFFER_TOO_SMALL, 0}, {3, 7, STATUS_BUFFER_TOO_SMALL, 0},
        {4, 7, STATUS_SUCCESS, 4},          {39, 7, STATUS_SUCCESS, 4},
        {40, 7, STATUS_SUCCESS, 40},        {64, 7, STATUS_SUCCESS, 40},
        {40, 0xFFFF, STATUS_SUCCESS, 4},    {64, 0xFFFF, STATUS_SUCCESS, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " type " << c.typeId);
        Request q(BASIC, c.size);
        EXPECT_EQ(FillBasicSupport(&q.r, 0x203, c.typeId), c.status);
        EXPECT_EQ(q.r.ValueSize, c.answered);
        // On a size query or a refusal nothing may be written, so the pattern must have survived,
        // and there is no answer to look at further.
        if (c.answered == 0 || c.status != STATUS_SUCCESS) {
            EXPECT_EQ(FirstWord(q), UNTOUCHED);
            continue;
        }
        EXPECT_EQ(FirstWord(q), 0x203u);
        // With a size of 39 the answer is 4 bytes, so byte 4 must still hold the pattern even
        // though the buffer had room for more.
        EXPECT_EQ(q.value[c.answered], 0xA5) << "nothing written past the answer";
        if (c.answered == sizeof(KSPROPERTY_DESCRIPTION)) {
            KSPROPERTY_DESCRIPTION d;
            std::memcpy(&d, q.value.data(), sizeof d);
            EXPECT_EQ(d.DescriptionSize, 40u);
            EXPECT_EQ(d.PropTypeSet.Set, KSPROPTYPESETID_General);
            EXPECT_EQ(d.PropTypeSet.Id, c.typeId);
            EXPECT_EQ(d.PropTypeSet.Flags, 0u);
            EXPECT_EQ(d.MembersListCount, 0u);
            EXPECT_EQ(d.Reserved, 0u);
        }
    }
}

TEST(PropertyChecks, ValueSizeCheckRunsItsStepsInOrder) {
    struct Case {
        const char* what;
        ULONG size;
        bool buffer;
        ULONG instance;
        ULONG needed;
        ULONG neededInstance;
        NTSTATUS status;
        ULONG answered;
    };
    // The rows pin the order of the checks. A size query with a short instance still gets its 8,
    // so the size query is answered before the instance is looked at. An exact value with 3 of 4
    // instance bytes is too small. The fit is exact: 9 bytes for a needed 8 are refused, and each
    // refusal answers a size of 0.
    const Case cases[] = {
        {"needed 0", 8, true, 0, 0, 0, STATUS_INVALID_PARAMETER, 0},
        {"size query", 0, true, 0, 8, 0, STATUS_BUFFER_OVERFLOW, 8},
        {"size query, instance short", 0, true, 0, 8, 4, STATUS_BUFFER_OVERFLOW, 8},
        {"value short", 7, true, 0, 8, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"instance short", 8, true, 3, 8, 4, STATUS_BUFFER_TOO_SMALL, 0},
        {"exact", 8, true, 4, 8, 4, STATUS_SUCCESS, 8},
        {"exact, no buffer", 8, false, 0, 8, 0, STATUS_UNSUCCESSFUL, 0},
        {"larger", 9, true, 0, 8, 0, STATUS_UNSUCCESSFUL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request q(GET, c.size, c.buffer);
        q.r.InstanceSize = c.instance;
        EXPECT_EQ(ValidatePropertyValueSize(&q.r, c.needed, c.neededInstance), c.status);
        EXPECT_EQ(q.r.ValueSize, c.answered);
    }
    EXPECT_EQ(ValidatePropertyValueSize(nullptr, 8, 0), STATUS_INVALID_PARAMETER);
}

class FilterPropertyTest : public veska::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        miniport_ = std::make_unique<wdmprobe::MiniportUnderTest>();
        ASSERT_EQ(miniport_->initStatus(), STATUS_SUCCESS);
    }
    // The miniport has to be released before the base class takes the machine down and does its
    // accounting.
    void TearDown() override {
        miniport_.reset();
        MachineTest::TearDown();
    }
    // Calls the handler of the item (set, id) of the wave filter's table (node PCFILTER_NODE) or of
    // a node's, as Port Class does once the item's verbs allow the request's.
    NTSTATUS Call(ULONG node, const GUID& set, ULONG id, Request& q) {
        const PCFILTER_DESCRIPTOR* d = miniport_->description();
        const PCAUTOMATION_TABLE* table =
            node == PCFILTER_NODE ? d->AutomationTable : d->Nodes[node].AutomationTable;
        // A node without a table, or a table without the item, ends in STATUS_NOT_FOUND, which
        // differs from what a handler answers in these tests.
        for (ULONG i = 0; table != nullptr && i < table->PropertyCount; ++i) {
            const PCPROPERTY_ITEM& item = table->Properties[i];
            if (*item.Set != set || item.Id != id)
                continue;
            // The handler is not called for a verb the item doesn't list, so the request keeps the
            // size it came with.
            if ((item.Flags & q.r.Verb) == 0)
                return STATUS_INVALID_DEVICE_REQUEST;
            // Handlers get the miniport from the request and not from a parameter, so the target
            // is filled in before the call.
            q.r.MajorTarget = miniport_->unknown();
            q.r.Node = node;
            q.r.PropertyItem = &item;
            return item.Handler(&q.r);
        }
        return STATUS_NOT_FOUND;
    }
    NTSTATUS ComponentId(Request& q) {
        return Call(PCFILTER_NODE, KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, q);
    }
    NTSTATUS ChannelConfig(ULONG verb, ULONG mask, ULONG size = sizeof(ULONG)) {
        Request q(verb, size);
        // The whole mask is copied even when the stated size is smaller. A request of 2 bytes thus
        // still has a good mask in its buffer, and a refusal can be due to the size alone.
        std::memcpy(q.value.data(), &mask, sizeof mask);
        return Call(0, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, q);
    }
    std::unique_ptr<wdmprobe::MiniportUnderTest> miniport_;
};

TEST_F(FilterPropertyTest, ComponentIdAnswersTheRecordAndItsSize) {
    Request got(GET, sizeof(KSCOMPONENTID));
    ASSERT_EQ(ComponentId(got), STATUS_SUCCESS);
    EXPECT_EQ(got.r.ValueSize, 72u);
    KSCOMPONENTID id;
    std::memcpy(&id, got.value.data(), sizeof id);
    const GUID manufacturer = {0xD5A47FA8, 0x6D98, 0x11D1, {0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
    const GUID product = {0x3F8C1A6E, 0x7D24, 0x4B95, {0xA0, 0xE3, 0xC6, 0xF7, 0x18, 0x2D, 0x5B, 0x9E}};
    const GUID name = {0xD5917B3C, 0x2E8A, 0x4F60, {0x9C, 0x1D, 0x4A, 0x7B, 0x3E, 0x85, 0x2F, 0x06}};
    EXPECT_EQ(id.Manufacturer, manufacturer);
    EXPECT_EQ(id.Product, product);
    EXPECT_EQ(id.Component, GUID{});
    EXPECT_EQ(id.Name, name);
    EXPECT_EQ(id.Version, 1u);
    EXPECT_EQ(id.Revision, 2u);

    // A client that asks the size first, or offers a larger buffer, is served; a short buffer or none
    // is not.
    struct Case {
        ULONG verb;
        ULONG size;
        bool buffer;
        NTSTATUS status;
        ULONG answered;
    };
    // Unlike the shared size check, a larger buffer is accepted here: 80 bytes are answered with
    // 72. Basic support with 40 bytes gets the 4 bytes of flags and no description. The SET row
    // keeps its 72 because the table stops that verb before the handler sees it.
    const Case cases[] = {
        {GET, 0, true, STATUS_BUFFER_OVERFLOW, 72},
        {GET, 71, true, STATUS_BUFFER_TOO_SMALL, 0},
        {GET, 80, true, STATUS_SUCCESS, 72},
        {GET, 72, false, STATUS_INVALID_PARAMETER, 0},
        {BASIC, 40, true, STATUS_SUCCESS, 4},
        {BASIC, 0, true, STATUS_BUFFER_OVERFLOW, 40},
        {SET, 72, true, STATUS_INVALID_DEVICE_REQUEST, 72},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "verb " << c.verb << " size " << c.size);
        Request q(c.verb, c.size, c.buffer);
        EXPECT_EQ(ComponentId(q), c.status);
        EXPECT_EQ(q.r.ValueSize, c.answered);
        if (c.verb == BASIC && c.status == STATUS_SUCCESS) {
            EXPECT_EQ(FirstWord(q), GET | BASIC);
        }
        if (c.verb == GET && c.status == STATUS_SUCCESS) {
            // Compared over the 72 bytes of the record; the 8 bytes left over in the larger buffer
            // are not part of the answer.
            EXPECT_EQ(std::memcmp(q.value.data(), got.value.data(), 72), 0);
        }
    }
}

TEST_F(FilterPropertyTest, ChannelConfigRecordsTheKnownMasksAndFormatsStayStereo) {
    // Goes through the driver's own table, so a configuration added there is covered without a
    // change here.
    for (const SpeakerConfiguration& c : SPEAKER_CONFIGURATIONS) {
        SCOPED_TRACE(c.mask);
        ASSERT_EQ(ChannelConfig(SET, c.mask), STATUS_SUCCESS);
        EXPECT_EQ(miniport_->speakerMask(), c.mask);
        EXPECT_EQ(miniport_->speakerChannels(), c.channels);
    }
    // 0x3F has six bits set, one for each of the six channels. It is also the state that the
    // refusals below must leave in place.
    ASSERT_EQ(ChannelConfig(SET, 0x3F, 8), STATUS_SUCCESS); // a longer value: its first word counts
    EXPECT_EQ(miniport_->speakerChannels(), 6u);

    struct Refused {
        const char* what;
        ULONG verb;
        ULONG mask;
        ULONG size;
        NTSTATUS status;
    };
    // The first three rows reach the handler, which refuses them. The last two are stopped by the
    // table's verb flags, hence the different status.
    const Refused refused[] = {
        {"unknown mask", SET, 0x7, 4, STATUS_INVALID_PARAMETER},
        {"no mask", SET, 0, 4, STATUS_INVALID_PARAMETER},
        {"short value", SET, 0x3, 2, STATUS_INVALID_PARAMETER},
        {"get", GET, 0x3, 4, STATUS_INVALID_DEVICE_REQUEST},
        {"basic support", BASIC, 0x3, 4, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(ChannelConfig(r.verb, r.mask, r.size), r.status);
        EXPECT_EQ(miniport_->speakerMask(), 0x3Fu);
        EXPECT_EQ(miniport_->speakerChannels(), 6u);
    }
    // The handler itself refuses what Port Class would not pass on.
    Request get(GET, 4);
    // Bypasses Call and its verb check, so the target has to be set by hand here.
    get.r.MajorTarget = miniport_->unknown();
    EXPECT_EQ(PropertyHandler_ChannelConfig(&get.r), STATUS_INVALID_PARAMETER);

    WaveIntersectionResult r{};
    ULONG length = 0;
    ASSERT_EQ(miniport_->intersect(WAVE_PIN_RENDER, ClientRange(44100, 96000, 16, 24), sizeof r, &r, &length),
              STATUS_SUCCESS);
    // Six channels are on record at this point, yet the proposal is stereo: the speaker
    // configuration has no effect on the formats offered.
    EXPECT_EQ(r.WaveFormat.Format.nChannels, 2u);
    std::vector<std::uint8_t> six = MakeFormat({.channels = 6});
    int stream = 0;
    // Any failure will do, since what counts is that a six-channel stream can't be opened even
    // with a six-channel speaker configuration.
    EXPECT_NE(
        miniport_->newStream(WAVE_PIN_RENDER, false, reinterpret_cast<KSDATAFORMAT*>(six.data()), &stream),
        STATUS_SUCCESS);
}

} // namespace
} // namespace wdmtest

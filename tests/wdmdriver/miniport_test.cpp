// The wave and topology miniports as Port Class drives them, over a recording kernel link: the
// interfaces they answer, the wave filter's description, stream creation and refusal, the format
// commands a stream sends, the power order and the notification callback.
#include "tests/support/machine_test.h"
#include "tests/wdmdriver/formats.h"
#include "tests/wdmdriver/wdm_probe.h"

#include "platform/sim/kernel_log.h"
#include "wdmdriver/filter_pins.h"

#include <gtest/gtest.h>

namespace wdmtest {
namespace {

using wdmprobe::MiniportUnderTest;
using wdmprobe::Sent;

// Gives each test its own miniport and a record of the commands it sends to the link. A test sets
// answers() to decide what the link replies, calls the miniport through the probe, then reads the
// record with takeSent or SentOf. Reading empties the record, so a list holds only what was sent
// since the read before. Streams are known by the int that newStream hands out, which later calls
// take until closeStream.
class MiniportTest : public veska::test::MachineTest {
protected:
    // The base is set up before the miniport is built and torn down after it is gone. Commands
    // sent while the miniport starts are dropped here, so a test sees only what it caused itself.
    void SetUp() override {
        MachineTest::SetUp();
        miniport_ = std::make_unique<MiniportUnderTest>();
        ASSERT_EQ(miniport_->initStatus(), STATUS_SUCCESS);
        miniport_->takeSent();
    }
    void TearDown() override {
        miniport_.reset();
        MachineTest::TearDown(); // no pool left: every object and stream is gone
    }
    // Empties the whole record, not just the commands with this code. Others sent in the same span
    // are lost, so a test that needs two codes from one step has to use takeSent.
    std::vector<Sent> SentOf(ULONG code) {
        std::vector<Sent> of;
        for (const Sent& s : miniport_->takeSent())
            if (s.code == code)
                of.push_back(s);
        return of;
    }
    std::unique_ptr<MiniportUnderTest> miniport_;
};

TEST_F(MiniportTest, AnswersItsInterfacesAndRefusesOthers) {
    EXPECT_EQ(miniport_->query(IID_IUnknown), STATUS_SUCCESS);
    EXPECT_EQ(miniport_->query(IID_IMiniport), STATUS_SUCCESS);
    EXPECT_EQ(miniport_->query(IID_IMiniportWavePci), STATUS_SUCCESS);
    EXPECT_EQ(miniport_->query(IID_IPowerNotify), STATUS_SUCCESS);
    EXPECT_EQ(miniport_->query(IID_IMiniportTopology), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(miniport_->query(IID_IPortWavePci), STATUS_INVALID_PARAMETER);
}

TEST_F(MiniportTest, DescribesTheWaveFilter) {
    const PCFILTER_DESCRIPTOR* d = miniport_->description();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Version, 0u);
    EXPECT_EQ(d->CategoryCount, 0u);
    ASSERT_NE(d->AutomationTable, nullptr);
    ASSERT_EQ(d->AutomationTable->PropertyCount, 1u);
    EXPECT_EQ(*d->AutomationTable->Properties[0].Set, KSPROPSETID_General);
    EXPECT_EQ(d->AutomationTable->Properties[0].Flags,
              PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT);
    EXPECT_EQ(d->AutomationTable->EventCount, 0u);
    // instances is the limit both for the whole system and for one filter, and a pin with 0 can't
    // be opened by a client. pcm picks which kind of data range the pin must have.
    struct PinRow {
        ULONG instances;
        KSPIN_DATAFLOW flow;
        KSPIN_COMMUNICATION communication;
        const GUID* name;
        bool pcm;
    };
    const PinRow rows[] = {
        {1, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSAUDFNAME_PC_SPEAKER, true},
        {0, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, nullptr, false},
        {1, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSAUDFNAME_RECORDING_CONTROL, true},
        {0, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, nullptr, false},
    };
    ASSERT_EQ(d->PinCount, 4u);
    for (ULONG p = 0; p < 4; ++p) {
        SCOPED_TRACE(p);
        const PCPIN_DESCRIPTOR& pin = d->Pins[p];
        EXPECT_EQ(pin.MaxGlobalInstanceCount, rows[p].instances);
        EXPECT_EQ(pin.MaxFilterInstanceCount, rows[p].instances);
        EXPECT_EQ(pin.MinFilterInstanceCount, 0u);
        EXPECT_EQ(pin.AutomationTable, nullptr);
        EXPECT_EQ(pin.KsPinDescriptor.DataFlow, rows[p].flow);
        EXPECT_EQ(pin.KsPinDescriptor.Communication, rows[p].communication);
        EXPECT_EQ(*pin.KsPinDescriptor.Category, KSCATEGORY_AUDIO);
        if (rows[p].name != nullptr) {
            EXPECT_EQ(*pin.KsPinDescriptor.Name, *rows[p].name);
        } else {
            EXPECT_EQ(pin.KsPinDescriptor.Name, nullptr);
        }
        ASSERT_EQ(pin.KsPinDescriptor.DataRangesCount, 1u);
        const KSDATARANGE* range = pin.KsPinDescriptor.DataRanges[0];
        EXPECT_EQ(range->SubFormat, rows[p].pcm ? KSDATAFORMAT_SUBTYPE_PCM : KSDATAFORMAT_SUBTYPE_ANALOG);
        if (rows[p].pcm) {
            // Only a PCM range has the audio fields behind its header. The other pins' ranges are
            // a bare KSDATARANGE, and reading these fields there would run past the end.
            const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
            EXPECT_EQ(range->FormatSize, sizeof(KSDATARANGE_AUDIO));
            EXPECT_EQ(range->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
            // These limits match the ones OwnRange gives to the intersection tests, so the two
            // have to change together.
            EXPECT_EQ(audio->MaximumChannels, 2u);
            EXPECT_EQ(audio->MinimumBitsPerSample, 16u);
            EXPECT_EQ(audio->MaximumBitsPerSample, 32u);
            EXPECT_EQ(audio->MinimumSampleFrequency, 44100u);
            EXPECT_EQ(audio->MaximumSampleFrequency, 96000u);
        } else {
            EXPECT_EQ(range->FormatSize, sizeof(KSDATARANGE));
            EXPECT_EQ(range->Specifier, KSDATAFORMAT_SPECIFIER_NONE);
        }
    }
    ASSERT_EQ(d->NodeCount, 2u);
    EXPECT_EQ(*d->Nodes[0].Type, KSNODETYPE_DAC);
    ASSERT_NE(d->Nodes[0].AutomationTable, nullptr);
    EXPECT_EQ(d->Nodes[0].AutomationTable->Properties[0].Flags, PCPROPERTY_ITEM_FLAG_SET);
    EXPECT_EQ(*d->Nodes[1].Type, KSNODETYPE_ADC);
    EXPECT_EQ(d->Nodes[1].AutomationTable, nullptr);
    ASSERT_EQ(d->ConnectionCount, 4u);
    // The fields are from node, from pin, to node and to pin, and PCFILTER_NODE stands for the
    // filter itself, whose pins are the four rows above. Read in order: filter pin 0 feeds the
    // DAC, the DAC feeds filter pin 1, filter pin 3 feeds the ADC, and the ADC feeds filter pin 2.
    const PCCONNECTION_DESCRIPTOR connections[] = {{PCFILTER_NODE, 0, 0, 1},
                                                   {0, 0, PCFILTER_NODE, 1},
                                                   {PCFILTER_NODE, 3, 1, 1},
                                                   {1, 0, PCFILTER_NODE, 2}};
    for (ULONG i = 0; i < 4; ++i) {
        EXPECT_EQ(d->Connections[i].FromNode, connections[i].FromNode) << i;
        EXPECT_EQ(d->Connections[i].FromNodePin, connections[i].FromNodePin) << i;
        EXPECT_EQ(d->Connections[i].ToNode, connections[i].ToNode) << i;
        EXPECT_EQ(d->Connections[i].ToNodePin, connections[i].ToNodePin) << i;
    }
}

TEST_F(MiniportTest, TheIntersectionAsksTheDeviceRateEveryTime) {
    WaveIntersectionResult r{};
    ULONG length = 0;
    for (ULONG rate : WAVE_RATES) {
        // Only the link's answer changes between rounds, so a rate kept from the round before
        // would show up in the proposal.
        miniport_->answers().rate = rate;
        ASSERT_EQ(
            miniport_->intersect(WAVE_PIN_RENDER, ClientRange(44100, 96000, 16, 24), sizeof r, &r, &length),
            STATUS_SUCCESS);
        EXPECT_EQ(r.WaveFormat.Format.nSamplesPerSec, rate);
        const std::vector<Sent> asked = SentOf(LINK_GET_SAMPLE_RATE);
        ASSERT_EQ(asked.size(), 1u);
        // A real rate as the fallback would let a proposal through while the device's rate is
        // unknown.
        EXPECT_EQ(asked[0].params.getSampleRate.fallback, 0u);
    }
    miniport_->answers().rate = 0; // no status block: the fallback 0 comes back
    EXPECT_EQ(miniport_->intersect(WAVE_PIN_RENDER, ClientRange(44100, 96000, 16, 24), sizeof r, &r, &length),
              STATUS_NO_MATCH);
}

TEST_F(MiniportTest, OneStreamPerPinWithTheLinkValuesOfItsDirection) {
    struct Case {
        ULONG pin;
        bool capture;
    };
    for (const Case c : {Case{WAVE_PIN_RENDER, false}, Case{WAVE_PIN_CAPTURE, true}}) {
        SCOPED_TRACE(c.pin);
        miniport_->takeSent();
        const auto format = MakeFormat(Pcm(48000, 24));
        int first = -1, second = -1;
        ASSERT_EQ(miniport_->newStream(c.pin, c.capture, AsFormat(format), &first), STATUS_SUCCESS);
        const std::vector<Sent> formats = SentOf(LINK_SET_FORMAT);
        ASSERT_EQ(formats.size(), 1u);
        const auto& f = formats[0].params.setFormat;
        EXPECT_EQ(f.instance, 0u);
        EXPECT_EQ(f.rate, 48000u);
        EXPECT_EQ(f.channels, 2u);
        EXPECT_EQ(f.bits, 24u);
        EXPECT_EQ(f.nonPcm, 0u);
        EXPECT_EQ(f.capture, c.capture ? 1u : 0u);
        // 24-bit PCM is packed in 3 bytes, so the frame is 3 x 2 channels x 256 = 1536 bytes.
        EXPECT_EQ(miniport_->framing(first).FrameSize, 3u * 2u * 256u);

        // The pin takes one stream, in line with its instance limit in the filter's description.
        // The refusal lasts only until the first stream is closed; then the same request succeeds.
        EXPECT_EQ(miniport_->newStream(c.pin, c.capture, AsFormat(format), &second),
                  STATUS_INSUFFICIENT_RESOURCES);
        miniport_->closeStream(first);
        ASSERT_EQ(miniport_->newStream(c.pin, c.capture, AsFormat(format), &second), STATUS_SUCCESS);
        miniport_->closeStream(second);
    }
}

TEST_F(MiniportTest, AnInvalidFormatMakesNoStream) {
    int stream = -1;
    // ValidateFormat refuses 32 bits in a plain PCM format, though it accepts the same width as
    // extensible.
    const auto format = MakeFormat(Pcm(48000, 32));
    EXPECT_EQ(miniport_->newStream(WAVE_PIN_RENDER, false, AsFormat(format), &stream),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(miniport_->takeSent().empty());
}

TEST_F(MiniportTest, ARateChangeAsksTheOtherStreamsAndABusyOneRefusesIt) {
    // The device runs at 44100 and the streams below ask for 96000, which is what makes the
    // miniport query the others.
    miniport_->answers().rate = 44100;
    int stream = -1;
    const auto at96 = MakeFormat(Pcm(96000, 16));
    // Capture asks (ASIO, playback), (ASIO, capture), (MME, playback), (MMEDOLBY, playback).
    ASSERT_EQ(miniport_->newStream(WAVE_PIN_CAPTURE, true, AsFormat(at96), &stream), STATUS_SUCCESS);
    std::vector<Sent> asked = SentOf(LINK_QUERY_STREAM_ACTIVE);
    ASSERT_EQ(asked.size(), 4u);
    // Pairs of kind and direction in the order sent: kind 2 is ASIO, 0 is MME and 1 is MMEDOLBY;
    // direction 0 is playback and 1 is capture. MME capture, {0, 1}, isn't asked.
    const LONG expected[4][2] = {{2, 0}, {2, 1}, {0, 0}, {1, 0}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(asked[i].params.queryStreamActive.kind, expected[i][0]);
        EXPECT_EQ(asked[i].params.queryStreamActive.direction, expected[i][1]);
    }
    miniport_->closeStream(stream);

    // Render sends a single query with -1 in both fields, and a busy answer to it is enough to
    // refuse the stream.
    miniport_->answers().busyFrom = 1;
    EXPECT_EQ(miniport_->newStream(WAVE_PIN_RENDER, false, AsFormat(at96), &stream), STATUS_UNSUCCESSFUL);
    asked = SentOf(LINK_QUERY_STREAM_ACTIVE);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].params.queryStreamActive.kind, -1);
    EXPECT_EQ(asked[0].params.queryStreamActive.direction, -1);
    // After the refusal the pin is free again.
    miniport_->answers().busyFrom = 0;
    // A claim on the pin left behind by the refusal would show here as
    // STATUS_INSUFFICIENT_RESOURCES.
    ASSERT_EQ(miniport_->newStream(WAVE_PIN_RENDER, false, AsFormat(at96), &stream), STATUS_SUCCESS);
}

TEST_F(MiniportTest, SetFormatLocatesTheWaveFormatBeforeReadingIt) {
    int stream = -1;
    ASSERT_EQ(miniport_->newStream(WAVE_PIN_RENDER, false, AsFormat(MakeFormat(Pcm(48000, 16))), &stream),
              STATUS_SUCCESS);
    miniport_->takeSent();
    sim::kernel_log::clear();
    // A head whose size ends before its wave format: refused without asking the device anything.
    std::vector<std::uint8_t> cut = MakeFormat(Pcm(96000, 16));
    // Only the declared size shrinks, to 68 of the 82 bytes needed, while the buffer stays whole.
    // The refusal must therefore come from FormatSize and not from the contents.
    reinterpret_cast<KSDATAFORMAT*>(cut.data())->FormatSize = sizeof(KSDATAFORMAT) + 4;
    EXPECT_EQ(miniport_->setFormat(stream, AsFormat(cut)), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(miniport_->takeSent().empty());
    EXPECT_NE(sim::kernel_log::text().find("[SetFormat] ValidateFormat Fail *************\n"),
              std::string::npos);
    // A valid change is sent, and the framing follows it.
    ASSERT_EQ(miniport_->setFormat(stream, AsFormat(MakeFormat(Extensible(48000, 32)))), STATUS_SUCCESS);
    EXPECT_EQ(SentOf(LINK_SET_FORMAT).size(), 1u);
    // The 32-bit container gives 4 x 2 x 256 = 2048 bytes, up from 1024 at 16 bits.
    EXPECT_EQ(miniport_->framing(stream).FrameSize, 4u * 2u * 256u);
    EXPECT_EQ(miniport_->setState(stream, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(miniport_->setState(stream, KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(MiniportTest, PowerDownToD3StopsAllStreamingOnce) {
    const DEVICE_POWER_STATE steps[] = {
        PowerDeviceD1, PowerDeviceD2, PowerDeviceD3, PowerDeviceD3, static_cast<DEVICE_POWER_STATE>(7),
        PowerDeviceD0, PowerDeviceD3};
    // Running totals, one for each step. D1 and D2 send nothing, the first D3 stops streaming, and
    // a second D3 or the out-of-range 7 adds nothing. Going to D0 makes the next D3 count again,
    // so the total ends at 2.
    const size_t stopsAfter[] = {0, 0, 1, 1, 1, 1, 2};
    size_t stops = 0;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        miniport_->power(steps[i]);
        for (const Sent& s : miniport_->takeSent()) {
            ASSERT_EQ(s.code, LINK_STOP_STREAM);
            EXPECT_EQ(s.params.stream.direction, LINK_STOP_ALL_DIRECTION);
            EXPECT_EQ(s.params.stream.instance, 0u);
            EXPECT_EQ(s.params.stream.pin, 0u);
            EXPECT_EQ(s.params.stream.channels, 0u);
            ++stops;
        }
        EXPECT_EQ(stops, stopsAfter[i]) << "step " << i;
    }
}

TEST_F(MiniportTest, TheCallbackNotifiesOnlyAPublishedGroup) {
    int stream = -1;
    ASSERT_EQ(miniport_->newStream(WAVE_PIN_RENDER, false, AsFormat(MakeFormat(Pcm(48000, 16))), &stream),
              STATUS_SUCCESS);
    miniport_->notify(0, WAVE_PIN_RENDER); // not published before the stream starts
    miniport_->notify(0, 6);
    miniport_->notify(7, 40); // outside the table
    EXPECT_EQ(miniport_->portNotifies(), 0);
    // The notify calls with 0 and the render pin before and after this line are the same, and only
    // the later one reaches the port.
    miniport_->publish(stream);
    miniport_->notify(1, WAVE_PIN_CAPTURE);
    EXPECT_EQ(miniport_->portNotifies(), 0);
    miniport_->notify(0, WAVE_PIN_RENDER);
    EXPECT_EQ(miniport_->portNotifies(), 1);
    miniport_->closeStream(stream); // withdraws the entry
    miniport_->notify(0, WAVE_PIN_RENDER);
    // portNotifies is a running total, so 1 here means that the call after the close added
    // nothing.
    EXPECT_EQ(miniport_->portNotifies(), 1);
}

} // namespace
} // namespace wdmtest

// Pin creation with its checks and instance limits, the state steps, and the pin's own properties.
#include "tests/platform_ks/ks_fixture.h"

#include "platform/sim/portcls.h"
#include "platform/win32/internal/ks_pin_create.h"
#include "platform/win32/internal/status_errors.h"

#include <cstring>

namespace kstest {
namespace {

// Opens one filter for each test, and the assertion ends the set-up if that fails, so test bodies
// can use filter without checking it.
class KsPinTest : public KsTest {
protected:
    void SetUp() override {
        KsTest::SetUp();
        filter = openFilter();
        ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    }

    // A pin creation with exactly these bytes after the pin name.
    DWORD createRaw(const void* binary, ULONG bytes, HANDLE* pin) {
        // The status goes through ErrorFromStatus so that raw creations can be compared with the
        // same Win32 error codes that createPin answers.
        return platform::win32::ErrorFromStatus(
            platform::win32::CreatePinByName(filter, binary, bytes, GENERIC_READ, pin));
    }

    HANDLE filter = INVALID_HANDLE_VALUE;
};

// Apart from the two wrong pin ids, each case starts from the accepted Connect(kRenderPin) and
// spoils one field, so the expected error can be traced to that field alone.
TEST_F(KsPinTest, CreationIsRefusedWithAClearErrorAndLeavesNothing) {
    struct Case {
        const char* what;
        PinConnect connect;
        DWORD error;
    };
    std::vector<Case> cases;
    // The adapter's wave filter has four pins, ids 0 to 3, so 7 lies past the end. Pin 1 in the
    // next case exists, but its communication is KSPIN_COMMUNICATION_NONE.
    cases.push_back({"pin id past the last", Connect(7), ERROR_INVALID_PARAMETER});
    cases.push_back({"a bridge pin", Connect(1), ERROR_INVALID_FUNCTION});
    PinConnect c = Connect(kRenderPin);
    c.connect.PinToHandle = reinterpret_cast<HANDLE>(0x44);
    cases.push_back({"connected to another pin", c, ERROR_NOT_SUPPORTED});
    c = Connect(kRenderPin);
    c.connect.Interface.Id = 5;
    cases.push_back({"another interface", c, ERROR_NO_MATCH});
    c = Connect(kRenderPin);
    // An interface set's GUID stands where a medium set belongs, so no medium of the pin can equal
    // it.
    c.connect.Medium.Set = KSINTERFACESETID_Standard;
    cases.push_back({"another medium", c, ERROR_NO_MATCH});
    c = Connect(kRenderPin);
    c.format.head.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    cases.push_back({"a format outside the pin's ranges", c, ERROR_NO_MATCH});
    c = Connect(kRenderPin);
    // KSDATAFORMAT is 64 bytes long, so a FormatSize of 60 cannot even cover the head.
    c.format.head.FormatSize = 60;
    cases.push_back({"a format shorter than its head", c, ERROR_INVALID_PARAMETER});

    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        HANDLE pin = nullptr;
        EXPECT_EQ(createPin(filter, k.connect, &pin), k.error);
        EXPECT_EQ(pin, nullptr);
    }
    // NewStream counts a call before it checks anything, so zero here means that the port refused
    // every case without asking the miniport.
    EXPECT_EQ(record().newStreams, 0);

    // Bytes that end before the format does, or before a whole format head.
    PinConnect claims = Connect(kRenderPin);
    // The head claims 4000 bytes. The first call brings the whole PinConnect, which is less than
    // that; the second stops 10 bytes into the format head, so there is not even a complete head
    // to read.
    claims.format.head.FormatSize = 4000;
    HANDLE pin = nullptr;
    EXPECT_EQ(createRaw(&claims, sizeof claims, &pin), ERROR_INVALID_USER_BUFFER);
    EXPECT_EQ(createRaw(&claims, sizeof(KSPIN_CONNECT) + 10, &pin), ERROR_INVALID_USER_BUFFER);
    EXPECT_EQ(record().newStreams, 0);
    EXPECT_EQ(sim::portcls::live().pins, 0);
}

TEST_F(KsPinTest, TheMiniportsRefusalIsTheCreationsAndNewStreamGetsNoOuterUnknown) {
    // The failure lasts for one call: NewStream clears it as it reads it, which lets the second
    // creation below succeed without a reset.
    FailNextNewStream(STATUS_INSUFFICIENT_RESOURCES);
    HANDLE pin = nullptr;
    EXPECT_EQ(createPin(filter, Connect(kRenderPin), &pin), ERROR_NO_SYSTEM_RESOURCES);
    EXPECT_EQ(sim::portcls::live().pins, 0);
    // The refused creation took no instance: the pin's one stream can still be made.
    EXPECT_EQ(createPin(filter, Connect(kRenderPin), &pin), ERROR_SUCCESS);
    const Record& r = record();
    // Both the refused call and the accepted one are counted.
    EXPECT_EQ(r.newStreams, 2);
    // Reset sets this flag and NewStream clears it on a non-null outer unknown, so one check
    // covers both calls.
    EXPECT_TRUE(r.outerUnknownNull);

    // Without the range check, a format the ranges do not list reaches the miniport.
    sim::portcls::matchFormatsToRanges(false);
    // The capture pin is used because the render pin's single instance is already taken. NewStream
    // does not look at SubFormat, so with the port's range check off nothing refuses the analog
    // format.
    PinConnect analog = Connect(kCapturePin);
    analog.format.head.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    HANDLE other = nullptr;
    EXPECT_EQ(createPin(filter, analog, &other), ERROR_SUCCESS);
    EXPECT_EQ(record().newStreams, 3);
}

// The adapter describes the capture pin with 2 instances in all and 1 per filter. The second
// creation fails on the filter's limit, and the fourth fails on the global one although its own
// filter has no pin yet.
TEST_F(KsPinTest, InstanceLimitsHoldPerFilterAndOverAllFilters) {
    HANDLE second = openFilter();
    HANDLE third = openFilter();
    HANDLE pins[4] = {};
    EXPECT_EQ(createPin(filter, Connect(kCapturePin), &pins[0]), ERROR_SUCCESS);
    EXPECT_EQ(createPin(filter, Connect(kCapturePin), &pins[1]), ERROR_NO_SYSTEM_RESOURCES); // 1 per filter
    EXPECT_EQ(createPin(second, Connect(kCapturePin), &pins[2]), ERROR_SUCCESS);
    EXPECT_EQ(createPin(third, Connect(kCapturePin), &pins[3]), ERROR_NO_SYSTEM_RESOURCES); // 2 in all

    // The third filter sees 0 of 1 for itself but 2 of 2 overall, which shows that the two
    // properties count separately.
    KSPIN_CINSTANCES here{};
    KSPIN_CINSTANCES all{};
    EXPECT_EQ(get(third, PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, kCapturePin), &here), 0u);
    EXPECT_EQ(get(third, PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_GLOBALCINSTANCES, kCapturePin), &all),
              0u);
    EXPECT_EQ(here.PossibleCount, 1u);
    EXPECT_EQ(here.CurrentCount, 0u);
    EXPECT_EQ(all.PossibleCount, 2u);
    EXPECT_EQ(all.CurrentCount, 2u);

    // Closing one pin brings the global count from 2 to 1, and the third filter still has none of
    // its own, so both limits now allow the creation.
    CloseHandle(pins[0]);
    EXPECT_EQ(createPin(third, Connect(kCapturePin), &pins[3]), ERROR_SUCCESS);
}

// The states are numbered STOP 0, ACQUIRE 1, PAUSE 2 and RUN 3, and the stream gets one SetState
// call for each step between the current state and the requested one.
TEST_F(KsPinTest, StatesChangeOneStepAtATimeAndStopAtTheFirstRefusal) {
    HANDLE pin = nullptr;
    ASSERT_EQ(createPin(filter, Connect(kRenderPin), &pin), ERROR_SUCCESS);
    EXPECT_EQ(state(pin), KSSTATE_STOP);
    ASSERT_EQ(setState(pin, KSSTATE_RUN), ERROR_SUCCESS);
    ASSERT_EQ(setState(pin, KSSTATE_RUN), ERROR_SUCCESS); // already there: no step
    ASSERT_EQ(setState(pin, KSSTATE_ACQUIRE), ERROR_SUCCESS);
    FailState(KSSTATE_RUN, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(setState(pin, KSSTATE_RUN), ERROR_NOT_READY);
    // The step to PAUSE was accepted before RUN was refused, so the pin stays there and does not
    // fall back to ACQUIRE.
    EXPECT_EQ(state(pin), KSSTATE_PAUSE);
    // FailState stays in force until it is replaced, unlike FailNextNewStream, so it is lifted
    // before the invalid state is tried.
    FailState(KSSTATE_RUN, STATUS_SUCCESS);
    EXPECT_EQ(setState(pin, static_cast<KSSTATE>(7)), ERROR_INVALID_PARAMETER);

    const Record& r = record();
    // The first RUN gives 1, 2, 3, the repeated RUN nothing, ACQUIRE 2, 1, and the failing RUN 2,
    // 3. The refused 3 is listed because the stream records a state before refusing it; the
    // invalid 7 does not reach the stream.
    const ULONG expected[] = {1, 2, 3, 2, 1, 2, 3};
    ASSERT_EQ(r.stateCount, 7u);
    for (ULONG i = 0; i < 7; ++i)
        EXPECT_EQ(r.states[i], expected[i]) << "step " << i;
}

TEST_F(KsPinTest, FormatAndFramingAreTheStreamsAnswers) {
    HANDLE pin = nullptr;
    ASSERT_EQ(createPin(filter, Connect(kRenderPin, Pcm(44100)), &pin), ERROR_SUCCESS);
    PcmFormat format{};
    DWORD bytes = 0;
    const KSPROPERTY dataFormat = Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT);
    // An empty output buffer is a size query: it fails with ERROR_MORE_DATA and reports the bytes
    // needed.
    EXPECT_EQ(request(pin, &dataFormat, sizeof dataFormat, nullptr, 0, &bytes), ERROR_MORE_DATA);
    EXPECT_EQ(bytes, sizeof(PcmFormat));
    EXPECT_EQ(get(pin, dataFormat, &format), ERROR_SUCCESS);
    EXPECT_EQ(format.wave.nSamplesPerSec, 44100u);

    PcmFormat changed = Pcm(48000);
    const KSPROPERTY setFormat =
        Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET);
    // Stream::SetFormat only checks the format and stores nothing, so the 48000 read back below is
    // what the port remembered after the stream agreed.
    EXPECT_EQ(request(pin, &setFormat, sizeof setFormat, &changed, sizeof changed), ERROR_SUCCESS);
    EXPECT_EQ(get(pin, dataFormat, &format), ERROR_SUCCESS);
    EXPECT_EQ(format.wave.nSamplesPerSec, 48000u);
    changed.head.FormatSize = 200; // more than it brings
    EXPECT_EQ(request(pin, &setFormat, sizeof setFormat, &changed, sizeof changed),
              ERROR_INVALID_USER_BUFFER);

    KSALLOCATOR_FRAMING framing{};
    EXPECT_EQ(get(pin, Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING), &framing),
              ERROR_SUCCESS);
    // This is the frame size that Stream::GetAllocatorFraming fills in. The property can only be
    // read, so the set below is refused.
    EXPECT_EQ(framing.FrameSize, 1024u);
    const KSPROPERTY setFraming =
        Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, KSPROPERTY_TYPE_SET);
    EXPECT_EQ(request(pin, &setFraming, sizeof setFraming, &framing, sizeof framing), ERROR_INVALID_FUNCTION);

    // Basic support of the port's own items: the verbs they allow.
    ULONG access = 0;
    EXPECT_EQ(get(pin,
                  Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_BASICSUPPORT),
                  &access),
              ERROR_SUCCESS);
    EXPECT_EQ(access, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
}

} // namespace
} // namespace kstest

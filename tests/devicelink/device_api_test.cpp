// The device API layer and its version texts: every function against the real usbdriver (a table of
// calls and answers), and against a fake control device where a refused request or what is sent
// matters.
#include "tests/devicelink/link_fixture.h"
#include "tests/devicelink/real_driver_fixture.h"

#include "devicelink/device_api.h"
#include "platform/kernel/user_memory.h"

#include <climits>
#include <cstring>
#include <functional>
#include <string>

namespace linktest {
namespace {

// Checks the calls that read and change a device's rate, buffers and versions, along with the two
// texts built from a version record. One fixture runs them in sequence against the driver itself,
// so every row starts from the state the previous rows left. The other answers from a settings
// record held in the test, numbers the settings requests as they arrive and can refuse any of the
// first 32, which shows what a call sends and what it leaves behind when a step fails. This helper
// supplies the version records, and its default letter is the character '0', not a zero byte.
VersionInfo Version(std::int32_t major, std::int32_t minor, std::int32_t kind, std::int32_t build,
                    char letter = '0') {
    VersionInfo v{};
    v.major = major;
    v.minor = minor;
    v.kind = kind;
    v.build = build;
    v.letter = letter;
    return v;
}

// Kind picks the form of the long text: 0 gives d, 1 gives a, 2 gives b and 3 gives rc, each with
// the minor padded to two digits and the build appended, so 1, 5, 2, 7 becomes 1.05b7. Kind 4
// drops the padding and the build, and -1 falls back to d. The INT_MIN row shows the short text
// cut to 15 characters instead of overrunning.
TEST(VersionInfoTest, TextsOfEachKindAndTheirBounds) {
    const struct {
        VersionInfo version;
        const char* text;
        const char* shortText;
    } table[] = {
        {Version(1, 5, 2, 7), "1.05b7", "1.5  (0)"},
        {Version(1, 5, 4, 7, 'x'), "1.5", "1.5  (x)"},
        {Version(1, 5, 0, 7), "1.05d7", "1.5  (0)"},
        {Version(2, 0, 1, 12), "2.00a12", "2.0  (0)"},
        {Version(3, 123, 3, 0), "3.123rc0", "3.123  (0)"},
        {Version(1, 5, -1, 7), "1.05d7", "1.5  (0)"},
        {Version(INT_MIN, INT_MIN, 3, INT_MIN), "-2147483648.-2147483648rc-2147483648", "-2147483648.-21"},
    };
    // Each row is copied because formatting writes the texts into the record itself and the table
    // is const.
    for (auto row : table) {
        row.version.format();
        row.version.formatShort();
        EXPECT_STREQ(row.version.text, row.text) << row.text;
        EXPECT_STREQ(row.version.shortText, row.shortText) << row.text;
    }
}

// ---- against the real driver ----------------------------------------------------------------------
using DeviceApiTest = RealDriverTest;

// The order of the rows matters: 48000 has to be set before the row that finds it already current,
// and the refused buffer size is checked against the 128 set just before it.
TEST_F(DeviceApiTest, EveryFunctionAnswersAsTheDriverDoes) {
    ULONG rate = 0;
    ULONG current = 44100;
    // Starts at 7 so that the 0 expected in the first element must have been written by the call.
    ULONG pair[2] = {7, 7};
    VersionInfo version{};
    DeviceConfig config{};
    const std::uint8_t block[16] = {1, 2, 3};
    const auto setRate = [&](ULONG hz) {
        // The rate is captured by value because the lambda runs later, in the loop, when the
        // parameter of setRate no longer exists. The other variables outlive the table and can be
        // captured by reference.
        return [&, hz] { return ULONGLONG(deviceSetSampleRate(&link_, &hz, &current)); };
    };
    // Answers are widened to one type because some calls return a success flag and others a size.
    // An answer of 1 for a rate change means that it was written and read back, not that the rate
    // was accepted: 12345 answers 1 while current comes back as 48000.
    const struct {
        const char* name;
        std::function<ULONGLONG()> call;
        ULONGLONG answer;
        std::function<void()> check;
    } table[] = {
        {"deviceIsPresent", [&] { return ULONGLONG(deviceIsPresent(&link_)); }, 1, [] {}},
        {"deviceGetSampleRate", [&] { return ULONGLONG(deviceGetSampleRate(&link_, &rate)); }, 1,
         [&] { EXPECT_EQ(rate, 44100u); }},
        {"deviceSetSampleRate 48000", setRate(48000), 1, [&] { EXPECT_EQ(current, 48000u); }},
        {"deviceGetSampleRate after", [&] { return ULONGLONG(deviceGetSampleRate(&link_, &rate)); }, 1,
         [&] { EXPECT_EQ(rate, 48000u); }},
        {"deviceSetSampleRate to the current rate", setRate(48000), 0, [&] { EXPECT_EQ(current, 48000u); }},
        {"deviceSetSampleRate 12345 (the driver keeps 48000)", setRate(12345), 1,
         [&] { EXPECT_EQ(current, 48000u); }},
        {"deviceSetBufferCount 1", [&] { return ULONGLONG(deviceSetBufferCount(&link_, 1)); }, 0,
         [&] { EXPECT_EQ(link_.readBufferCount(), 4u); }},
        {"deviceSetBufferCount 11", [&] { return ULONGLONG(deviceSetBufferCount(&link_, 11)); }, 0,
         [&] { EXPECT_EQ(link_.readBufferCount(), 4u); }},
        {"deviceSetBufferCount 6", [&] { return ULONGLONG(deviceSetBufferCount(&link_, 6)); }, 1,
         [&] { EXPECT_EQ(link_.readBufferCount(), 6u); }},
        {"deviceGetBufferSize", [&] { return ULONGLONG(deviceGetBufferSize(&link_)); }, 256, [] {}},
        {"deviceSetBufferSize 128", [&] { return ULONGLONG(deviceSetBufferSize(&link_, 128, 0)); }, 1,
         [&] { EXPECT_EQ(deviceGetBufferSize(&link_), 128u); }},
        {"deviceSetBufferSize 2000 (refused)",
         [&] { return ULONGLONG(deviceSetBufferSize(&link_, 2000, 1)); }, 0,
         [&] { EXPECT_EQ(deviceGetBufferSize(&link_), 128u); }},
        {"deviceQueryDefaultRate", [&] { return ULONGLONG(deviceQueryDefaultRate(&link_, pair)); }, 1,
         [&] {
             EXPECT_EQ(pair[0], 0u);
             EXPECT_EQ(pair[1], 44100u);
         }},
        {"deviceGetDriverVersion", [&] { return ULONGLONG(deviceGetDriverVersion(&link_, &version)); }, 1,
         [&] {
             EXPECT_EQ(version.major, 1);
             EXPECT_EQ(version.minor, 0);
             EXPECT_EQ(version.build, 1);
             EXPECT_EQ(version.letter, '0');
             EXPECT_STREQ(version.text, "1.0");
         }},
        {"deviceGetConfigVersion", [&] { return ULONGLONG(deviceGetConfigVersion(&link_, &version)); }, 1,
         [&] {
             // The settings the driver answers carry version bytes 0, 0, 0.
             EXPECT_EQ(version.major, 0);
             EXPECT_EQ(version.minor, 0);
             EXPECT_EQ(version.letter, '\0');
             EXPECT_EQ(version.build, 9);
             EXPECT_STREQ(version.text, "0.0");
             // The letter is a zero byte here, so a C string comparison would stop after the
             // opening bracket. Comparing 8 bytes of explicit length also covers the zero and the
             // closing bracket.
             EXPECT_EQ(std::string(version.shortText, 8), std::string("0.0  (\0)", 8));
         }},
        {"deviceReadConfigVersion",
         [&] {
             // Every field gets a value the driver does not answer, so the check can tell replaced
             // fields from kept ones. Build 5 also differs from the 9 that deviceGetConfigVersion
             // leaves.
             version = Version(9, 9, 2, 5, 'q');
             return ULONGLONG(deviceReadConfigVersion(&link_, &version, &config));
         },
         1,
         [&] {
             EXPECT_EQ(config.sampleRate, 48000u);
             EXPECT_EQ(version.major, 0);
             EXPECT_EQ(version.minor, 0);
             EXPECT_EQ(version.letter, '\0');
             EXPECT_EQ(version.build, 5); // only the version bytes are taken
         }},
        {"deviceReadConfigVersion without a record",
         [&] { return ULONGLONG(deviceReadConfigVersion(&link_, &version, nullptr)); }, 0, [] {}},
        {"deviceWriteBlock", [&] { return ULONGLONG(deviceWriteBlock(&link_, block, sizeof block)); }, 1,
         [] {}},
        {"deviceWriteBlock without a link",
         [&] { return ULONGLONG(deviceWriteBlock(nullptr, block, sizeof block)); }, 0, [] {}},
        {"deviceSendCommand13", [&] { return ULONGLONG(deviceSendCommand13(&link_, 3)); }, 0, [] {}},
    };
    for (const auto& row : table) {
        // The call must run before its check, which reads the variables the call has filled.
        EXPECT_EQ(row.call(), row.answer) << row.name;
        row.check();
    }
}

// ---- against a fake control device -----------------------------------------------------------------
// A device whose stored settings a test sets, that can refuse each request of group 3 by its order.
class DeviceApiFakeTest : public LinkTest {
protected:
    // The device has to be added before the link opens, since discovery happens in open. Identity
    // requests are answered first and stay uncounted, so index 0 is the first settings request a
    // test causes.
    void SetUp() override {
        LinkTest::SetUp();
        stored_.sampleRate = 44100;
        stored_.bufferCount = 4;
        devices().add(GUID_DEVINTERFACE_CONTROL, [this](std::uint8_t* b, ULONG, ULONG, ULONG_PTR*) {
            if (AnswerIdentity(b))
                return STATUS_SUCCESS;
            auto* r = reinterpret_cast<DeviceRequest*>(b);
            if (r->group != REQ_GROUP_SETTINGS)
                return STATUS_SUCCESS;
            const int index = settingsRequests_++;
            // A refusal returns before any copy, so a refused write leaves stored_ as it was. The
            // bound keeps requests past the 32nd from reading outside the array; they are served
            // normally.
            if (index < 32 && refuse_[index])
                return STATUS_INVALID_PARAMETER;
            // The request carries only the address of the caller's settings record, at offset
            // 0x10, so the settings travel through the user memory copies and not in the request
            // buffer.
            void* record = reinterpret_cast<void*>(RequestU64(*r, 0x10));
            if (r->command == REQ_GET_CONFIG)
                return CopyToUser(record, &stored_, sizeof stored_);
            if (r->command == REQ_SET_CONFIG)
                return CopyFromUser(&stored_, record, sizeof stored_);
            return STATUS_SUCCESS;
        });
        ASSERT_EQ(link_.open(), 1);
        // After open the current slot lies past the last retained one, so without this select no
        // request would reach the device.
        link_.select(0);
        // Drops the identity request sent by open, so that commands() lists only what a test
        // sends.
        devices().clearSeen(0);
    }
    // The commands of the device requests received since SetUp.
    std::vector<ULONG> commands() {
        // Group and command are folded into one number: group 3, command 1 reads as 301.
        std::vector<ULONG> out;
        for (const DeviceRequest& r : requests(0))
            out.push_back(r.group * 100 + r.command);
        return out;
    }

    DeviceConfig stored_{};
    bool refuse_[32] = {};
    // Index the next settings request will get. It keeps counting across calls, so refusals are
    // set relative to it or it is reset first.
    int settingsRequests_ = 0;
};

// A failed write is no success, whether the read back succeeds (the caller then learns the rate in
// force) or not (the caller's value is left alone); nothing is sent for the current rate.
TEST_F(DeviceApiFakeTest, SetSampleRateSucceedsOnlyWhenWrittenAndReadBack) {
    constexpr ULONG kGet = 301, kSet = 302;
    const struct {
        const char* name;
        std::vector<int> refused; // indexes of refused settings requests
        ULONG rate;
        BOOL answer;
        ULONG current; // afterwards, from 44100
        ULONG stored;
        std::vector<ULONG> sent;
    } table[] = {
        {"written and read back", {}, 48000, TRUE, 48000, 48000, {kGet, kSet, kGet}},
        {"the current rate", {}, 44100, FALSE, 44100, 44100, {}},
        {"first read refused", {0}, 48000, FALSE, 44100, 44100, {kGet}},
        {"write refused", {1}, 48000, FALSE, 44100, 44100, {kGet, kSet, kGet}},
        {"read back refused", {2}, 48000, FALSE, 44100, 48000, {kGet, kSet, kGet}},
        {"write and read back refused", {1, 2}, 48000, FALSE, 44100, 44100, {kGet, kSet, kGet}},
    };
    for (const auto& row : table) {
        // An earlier row may have stored 48000, and refused indexes count from the row's own first
        // request, so the record, the flags, the counter and the log all start afresh.
        stored_.sampleRate = 44100;
        std::memset(refuse_, 0, sizeof refuse_);
        for (int i : row.refused)
            refuse_[i] = true;
        settingsRequests_ = 0;
        devices().clearSeen(0);
        ULONG current = 44100;
        EXPECT_EQ(deviceSetSampleRate(&link_, &row.rate, &current), row.answer) << row.name;
        // With the write refused, the read back still finds 44100. With only the read back
        // refused, the device already holds 48000 while the caller keeps 44100, which is why the
        // two values are checked separately.
        EXPECT_EQ(current, row.current) << row.name;
        EXPECT_EQ(stored_.sampleRate, row.stored) << row.name;
        EXPECT_EQ(commands(), row.sent) << row.name;
    }
}

TEST_F(DeviceApiFakeTest, OutOfRangeBufferCountsSendNothing) {
    for (ULONG count : {0u, 1u, 11u, 0xFFFFFFFFu})
        EXPECT_EQ(deviceSetBufferCount(&link_, count), 0) << count;
    EXPECT_TRUE(commands().empty());
    // 2 and 10 are the accepted limits, both inclusive.
    for (ULONG count : {2u, 10u}) {
        EXPECT_EQ(deviceSetBufferCount(&link_, count), 1) << count;
        EXPECT_EQ(stored_.bufferCount, count);
    }
    refuse_[settingsRequests_] = true; // the read
    EXPECT_EQ(deviceSetBufferCount(&link_, 5), 0);
    // The read takes the next index and the write the one after it, hence the 1 added here.
    refuse_[settingsRequests_ + 1] = true; // the write
    EXPECT_EQ(deviceSetBufferCount(&link_, 5), 0);
    // Still 10 shows that the refused read ended its call without a write; otherwise 5 would have
    // been stored.
    EXPECT_EQ(stored_.bufferCount, 10u);
}

TEST_F(DeviceApiFakeTest, VersionsFromTheStoredBytesAndAfterFailures) {
    // Byte 0 is the letter, byte 1 the major and byte 2 the minor number, giving 2.7 with b in
    // brackets.
    stored_.versionBytes[0] = 'b';
    stored_.versionBytes[1] = 2;
    stored_.versionBytes[2] = 7;
    VersionInfo v{};
    EXPECT_TRUE(deviceGetConfigVersion(&link_, &v));
    EXPECT_STREQ(v.text, "2.7");
    EXPECT_STREQ(v.shortText, "2.7  (b)");

    refuse_[settingsRequests_] = true;
    // Filled with other values to show that a failed call overwrites the record with defaults:
    // 0.0, build 9 and the character '0' as letter, unlike the zero byte a successful read of
    // zeroed settings gives.
    v = Version(5, 5, 2, 5, 'z');
    EXPECT_FALSE(deviceGetConfigVersion(&link_, &v));
    EXPECT_EQ(v.build, 9);
    EXPECT_STREQ(v.text, "0.0");
    EXPECT_STREQ(v.shortText, "0.0  (0)");

    // The flag set earlier belongs to an index already used, so the next request needs its own.
    refuse_[settingsRequests_] = true;
    ULONG rate = 1234;
    EXPECT_FALSE(deviceGetSampleRate(&link_, &rate));
    // Unlike the version call above, a failed rate read leaves the caller's value untouched.
    EXPECT_EQ(rate, 1234u);
}

// The driver version is asked with the probe in both fields; a refusal leaves the record alone.
TEST_F(LinkTest, DriverVersionRequestAndRefusal) {
    // Captured by reference, so that the device accepts the first query and refuses the second
    // without being added again.
    bool refuse = false;
    devices().add(GUID_DEVINTERFACE_CONTROL, [&](std::uint8_t* b, ULONG, ULONG, ULONG_PTR*) {
        auto* r = reinterpret_cast<DeviceRequest*>(b);
        if (AnswerIdentity(b))
            return STATUS_SUCCESS;
        if (refuse)
            return STATUS_INVALID_PARAMETER;
        // Major and minor are answered in the same two fields that carried the probe values.
        SetRequestU32(*r, 0x0C, 3);
        SetRequestU32(*r, 0x10, 14);
        return STATUS_SUCCESS;
    });
    ASSERT_EQ(link_.open(), 1);
    link_.select(0);
    devices().clearSeen(0);
    // Starts as kind 2, which would give a text with b and a build, so the plain 3.14 shows that a
    // successful call also sets the kind.
    VersionInfo v = Version(0, 0, 2, 0);
    EXPECT_TRUE(deviceGetDriverVersion(&link_, &v));
    EXPECT_STREQ(v.text, "3.14");
    const std::vector<DeviceRequest> sent = requests(0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].group, ULONG(REQ_GROUP_DEVICE));
    EXPECT_EQ(sent[0].command, ULONG(REQ_GET_DRIVER_VERSION));
    // The log keeps the request as it was sent, so the probe values are still there although the
    // handler wrote 3 and 14 over them.
    EXPECT_EQ(RequestU32(sent[0], 0x0C), 0xFFu);
    EXPECT_EQ(RequestU32(sent[0], 0x10), 0xFFu);

    refuse = true;
    v = Version(8, 8, 2, 8);
    EXPECT_FALSE(deviceGetDriverVersion(&link_, &v));
    EXPECT_EQ(v.major, 8);
    EXPECT_EQ(v.kind, 2);
}

} // namespace
} // namespace linktest

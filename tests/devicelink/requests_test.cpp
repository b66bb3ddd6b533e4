// Every request call of CDriverLink: the block it sends (group, command and fields; every other byte
// zero), how it reads the answer, and what it answers when the driver refuses the request (nothing is
// copied back, so values read from the block are those sent, or 0).
#include "tests/devicelink/link_fixture.h"

#include "platform/kernel/ob.h"
#include "platform/kernel/ob_handles.h"
#include "platform/kernel/process.h"
#include "platform/kernel/user_memory.h"

#include <functional>

namespace linktest {
namespace {

// A value at a byte offset of the request block. The same type describes what a call must send and
// what the fake driver writes back, so both sides of a row go through Put.
struct Field {
    ULONG offset;
    int width; // 1, 4 or 8 bytes
    ULONGLONG value;
};

// The caller's variables and buffers a call works on (stable addresses for the whole row).
struct Vars {
    // readConfig, writeConfig and writeConfigAndSave send the address of this record and not its
    // contents, so the object must stay in place from building the expected block until the call
    // returns.
    DeviceConfig config{};
    // mapSampleMemory sends the address of this variable. The value 0x5151 itself must not turn up
    // in the block.
    void* pointer = reinterpret_cast<void*>(0x5151);
    ULONGLONG key = 0x1122334455667788;
    // Goes out by value and may be overwritten by the answer, as viewAddress is. The odd starting
    // values let a check tell "left as sent" from "replaced".
    ULONGLONG viewKey = 0x55;
    void* viewAddress = reinterpret_cast<void*>(0x1234000);
    // Stays null only until runTable puts a real event here, before the expected block is built.
    HANDLE event = nullptr;
    // Starts non-zero so that a store of zero shows. getDeviceByte keeps the low byte of the
    // answer, so 0x1AB gives 0xAB, and a refused request leaves 0 here and not 0x77.
    UCHAR byte = 0x77;
    ULONGLONG firstWord = 0xF1, secondWord = 0xF2;
    std::uint8_t samples[64] = {};
};

// Turns a pointer or handle into the number an 8-byte field carries, so it can be compared with
// the block's bytes.
ULONGLONG At(const void* p) {
    return reinterpret_cast<ULONGLONG>(p);
}

// One row of the table, run twice by runTable: once with the answer fields written, once refused.
// The refused result depends on where a call reads its answer. A call that returns a field it also
// sent gives back its own argument, as setStreamState and setChannelMask do with the 1 at 0x40; a
// call that returns a field it left zero gives 0.
struct Case {
    const char* name;
    ULONG group;
    ULONG command;
    // BOOL and ULONG results are widened to one type here, so a single comparison serves all rows.
    std::function<ULONGLONG(CDriverLink&, Vars&)> call;
    std::function<std::vector<Field>(Vars&)> sent; // the fields after the header
    std::vector<Field> answer;                     // what the driver writes on success
    ULONGLONG expected;                            // the call's answer on success
    ULONGLONG expectedOnFailure;                   // and when the driver refuses
    // Looks at the caller's variables after the call. Left empty where the return value and the
    // sent block say enough; runTable tests for that before calling it.
    std::function<void(const Vars&, bool failed)> check = {};
};

// For calls that send nothing beyond group and command. The expected block is then zero everywhere
// else.
std::vector<Field> None(Vars&) {
    return {};
}

// Built once, on first use, and kept for the life of the program, so row_ may point at an element.
// The lambdas capture nothing and work only on the link and Vars passed in, which lets both tests
// share the table.
const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"checkInterface",
         1,
         1,
         [](CDriverLink& l, Vars&) { return ULONGLONG(l.checkInterface(1, 0)); },
         [](Vars&) {
             // The arguments 1 and 0 are not sent; both fields go out as 0xFF and the answer is
             // compared with the arguments. A refused request leaves 0xFF in place, which cannot
             // match 1 and 0, so the call answers 0.
             return std::vector<Field>{{0x0C, 4, 0xFF}, {0x10, 4, 0xFF}};
         },
         {{0x0C, 4, 1}, {0x10, 4, 0}},
         1,
         0},
        {"setNotifyEvent",
         2,
         1,
         [](CDriverLink& l, Vars& v) { return ULONGLONG(l.setNotifyEvent(v.event)); },
         [](Vars& v) {
             return std::vector<Field>{{0x10, 8, At(v.event)}};
         },
         {},
         1,
         0},
        {"setSampleRate",
         2,
         2,
         [](CDriverLink& l, Vars&) { return ULONGLONG(l.setSampleRate(96000)); },
         [](Vars&) {
             return std::vector<Field>{{0x20, 4, 96000}};
         },
         {},
         1,
         0},
        {"setChannelAddress",
         2,
         3,
         [](CDriverLink& l, Vars& v) { return ULONGLONG(l.setChannelAddress(1, 1, 0, v.samples, &v.key)); },
         [](Vars& v) {
             // The key is passed by pointer but travels by value at 0x68, while the sample buffer
             // travels as an address at 0x30. The 1 at 0x38 is set by the call in addition to the
             // three leading arguments at 0x24 to 0x2C.
             return std::vector<Field>{{0x24, 4, 1}, {0x28, 4, 1},    {0x2C, 4, 0}, {0x30, 8, At(v.samples)},
                                       {0x38, 4, 1}, {0x68, 8, v.key}};
         },
         {},
         1,
         0},
        {"mapSampleMemory",
         2,
         5,
         [](CDriverLink& l, Vars& v) { return ULONGLONG(l.mapSampleMemory(&v.pointer, 32768, &v.key)); },
         [](Vars& v) {
             // Unlike the key, which goes by value, the first argument goes as the address of the
             // caller's pointer variable, for the driver to write through.
             return std::vector<Field>{{0x44, 4, 32768}, {0x48, 8, At(&v.pointer)}, {0x68, 8, v.key}};
         },
         {},
         1,
         0},
        {"setStreamState",
         2,
         7,
         [](CDriverLink& l, Vars&) { return ULONGLONG(l.setStreamState(3, 2, 1)); },
         [](Vars&) {
             // The last argument goes to 0x40, the field the answer is read from. On success the 1
             // is replaced by 5 and the call returns 5; on refusal the 1 sent is still there and
             // is returned.
             return std::vector<Field>{{0x40, 4, 1}, {0x58, 4, 3}, {0x5C, 4, 2}};
         },
         {{0x40, 4, 5}},
         5,
         1},
        {"queryInUse",
         2,
         9,
         [](CDriverLink& l, Vars&) { return ULONGLONG(l.queryInUse()); },
         None,
         {{0x40, 4, 1}},
         1,
         0},
        {"signalOutputReady",
         2,
         10,
         [](CDriverLink& l, Vars&) { return ULONGLONG(l.signalOutputReady(1, 1)); },
         [](Vars&) {
             return std::vector<Field>{{0x70, 4, 1}, {0x74, 4, 1}};
         },
         {},
         1,
         0},
        {"attachStatusBlock",
         2,
         14,
         [](CDriverLink& l, Vars& v) {
             return ULONGLONG(l.attachStatusBlock(1, &v.viewKey, &v.viewAddress));
         },
         [](Vars& v) {
             // Current contents of both variables are sent, not their addresses; the answer comes
             // back in the same two fields.
             return std::vector<Field>{{0x0C, 4, 1}, {0x18, 8, At(v.viewAddress)}, {0x20, 8, v.viewKey}};
         },
         {{0x18, 8, 0x7000'0000'1000}, {0x20, 8, 0xABCD}},
         1,
         0,
         [](const Vars& v, bool failed) {
             // Written back either way: a refused request leaves the values sent.
             EXPECT_EQ(At(v.viewAddress), failed ? 0x1234000u : 0x7000'0000'1000u);
             EXPECT_EQ(v.viewKey, failed ? 0x55u : 0xABCDu);
         }},
        {"readConfig",
         3,
         1,
         [](CDriverLink& l, Vars& v) { return ULONGLONG(l.readConfig(&v.config)); },
         [](Vars& v) {
             return std::vector<Field>{{0x10, 8, At(&v.config)}};
         },
         {},
         1,
         0},
        {"writeConfig",
         3,
         2,
         [](CDriverLink& l, Vars& v) { return ULONGLONG(l.writeConfig(&v.config)); },
         [](Vars& v) {
             return std::vector<Field>{{0x10, 8, At(&v.config)}};
         },
         {},
         1,
         0},
        {"mapStatusBlock",
         3,
         3,
         [](CDriverLink& l, Vars& v) { return ULONGLONG(l.mapStatusBlock(1, &v.viewKey, &v.viewAddress)); },
         [](Vars& v) {
             return std::vector<Field>{{0x0C, 4, 1}, {0x18, 8, At(v.viewAddress)}, {0x20, 8, v.viewKey}};
         },
         {{0x18, 8, 0x7000'0000'2000}, {0x20, 8, 0xBEEF}},
         1,
         0,
         [](const Vars& v, bool failed) {
             // Written back on success only.
             EXPECT_EQ(At(v.viewAddress), failed ? 0x1234000u : 0x7000'0000'2000u);
             EXPECT_EQ(v.viewKey, failed ? 0x55u : 0xBEEFu);
         }},
        {"setBufferSize",
         3,
         4,
         [](CDriverLink& l, Vars&) { return ULONGLONG(l.setBufferSize(128, 1)); },
         [](Vars&) {
             return std::vector<Field>{{0x28, 4, 128}, {0x2C, 4, 1}};
         },
         {},
         1,
         0},
        {"getBufferSize",
         3,
         5,
         [](CDriverLink& l, Vars&) { return ULONGLONG(l.getBufferSize()); },
         None,
         {{0x28, 4, 512}},
         512,
         0},
        {"registerNotifyEvent 7",
         3,
         7,
         [](CDriverLink& l, Vars& v) {
             // The second argument picks the command number of the request and is not sent as a
             // field. This row therefore expects command 7, the next one command 16, with the
             // handle at 0x48 in both.
             return ULONGLONG(l.registerNotifyEvent(v.event, REQ_SET_PANEL_EVENT));
         },
         [](Vars& v) {
             return std::vector<Field>{{0x48, 8, At(v.event)}};
         },
         {},
         1,
         0},
        {"registerNotifyEvent 16",
         3,
         16,
         [](CDriverLink& l, Vars& v) {
             return ULONGLONG(l.registerNotifyEvent(v.event, REQ_SET_RELEASE_EVENT));
         },
         [](Vars& v) {
             return std::vector<Field>{{0x48, 8, At(v.event)}};
         },
         {},
         1,
         0},
        {"getActiveStream",
         3,
         10,
         [](CDriverLink& l, Vars&) { return ULONGLONG(l.getActiveStream()); },
         None,
         {{0x50, 4, 3}},
         3,
         0},
        {"exchangeStreamWords",
         2,
         6,
         [](CDriverLink& l, Vars& v) {
             return ULONGLONG(l.exchangeStreamWords(9, &v.firstWord, &v.secondWord));
         },
         [](Vars& v) {
             // The words are crossed: the first goes to 0x68 and the second to 0x60. The answer is
             // read the same way, so 0x111 at 0x68 must land in firstWord and 0x222 at 0x60 in
             // secondWord.
             return std::vector<Field>{{0x0C, 4, 9}, {0x60, 8, v.secondWord}, {0x68, 8, v.firstWord}};
         },
         {{0x68, 8, 0x111}, {0x60, 8, 0x222}},
         1,
         0,
         [](const Vars& v, bool failed) {
             EXPECT_EQ(v.firstWord, failed ? 0xF1u : 0x111u);
             EXPECT_EQ(v.secondWord, failed ? 0xF2u : 0x222u);
         }},
        {"setChannelMask",
         2,
         4,
         [](CDriverLink& l, Vars&) { return ULONGLONG(l.setChannelMask(0xF, 1)); },
         [](Vars&) {
             // The field at 0x40 carries the second argument out and the result back, so success
             // gives the driver's 0 and a refusal gives the 1 that was sent.
             return std::vector<Field>{{0x3C, 4, 0xF}, {0x40, 4, 1}};
         },
         {{0x40, 4, 0}},
         0,
         1},
        {"runStreaming",
         2,
         8,
         [](CDriverLink& l, Vars&) { return ULONGLONG(l.runStreaming(1)); },
         [](Vars&) {
             // Shares 0x40 with setStreamState and setChannelMask, but the result is whether the
             // request succeeded: a refusal answers 0 although the 1 is still in the block.
             return std::vector<Field>{{0x40, 4, 1}};
         },
         {},
         1,
         0},
        {"takeCounter",
         2,
         11,
         [](CDriverLink& l, Vars&) { return ULONGLONG(l.takeCounter()); },
         None,
         {{0x40, 4, 4}},
         4,
         0},
        {"deviceCommand8",
         1,
         8,
         [](CDriverLink& l, Vars&) { return ULONGLONG(l.deviceCommand8()); },
         None,
         {{0x0C, 4, 6}},
         6,
         0},
        {"getDeviceByte",
         1,
         11,
         [](CDriverLink& l, Vars& v) { return ULONGLONG(l.getDeviceByte(&v.byte)); },
         None,
         {{0x40, 4, 0x1AB}},
         1,
         0,
         [](const Vars& v, bool failed) { EXPECT_EQ(v.byte, failed ? 0 : 0xAB); }},
        {"deviceCommand12",
         1,
         12,
         [](CDriverLink& l, Vars&) { return ULONGLONG(l.deviceCommand12(0xFE)); },
         [](Vars&) {
             // The top bit of 0xFE is set, so the 4-byte comparison also shows that the value is
             // widened with zeros: FE 00 00 00, not FE FF FF FF.
             return std::vector<Field>{{0x40, 4, 0xFE}};
         },
         {},
         1,
         0},
        {"deviceCommand13",
         1,
         13,
         [](CDriverLink& l, Vars&) { return ULONGLONG(l.deviceCommand13(0x80)); },
         [](Vars&) {
             return std::vector<Field>{{0x40, 4, 0x80}};
         },
         {},
         1,
         0},
        {"unloadChildDriver",
         1,
         9,
         [](CDriverLink& l, Vars&) { return ULONGLONG(l.unloadChildDriver()); },
         None,
         {},
         1,
         0},
        {"settingsCommand6",
         3,
         6,
         [](CDriverLink& l, Vars&) { return ULONGLONG(l.settingsCommand6(1, 2, 3, 4, 5, 6)); },
         [](Vars&) {
             // Six different values in six adjacent fields, so two swapped arguments would show up
             // as differing bytes.
             return std::vector<Field>{{0x30, 4, 1}, {0x34, 4, 2}, {0x38, 4, 3},
                                       {0x3C, 4, 4}, {0x40, 4, 5}, {0x44, 4, 6}};
         },
         {},
         1,
         0},
        {"reapplySampleRate",
         3,
         8,
         [](CDriverLink& l, Vars&) { return ULONGLONG(l.reapplySampleRate()); },
         None,
         {},
         1,
         0},
        {"writeConfigAndSave",
         3,
         9,
         [](CDriverLink& l, Vars& v) { return ULONGLONG(l.writeConfigAndSave(&v.config)); },
         [](Vars& v) {
             return std::vector<Field>{{0x10, 8, At(&v.config)}};
         },
         {},
         1,
         0},
        {"settingsCommand11",
         3,
         11,
         [](CDriverLink& l, Vars&) { return ULONGLONG(l.settingsCommand11(7, 8, 9)); },
         [](Vars&) {
             // The answer is read from 0x50, just below the arguments. That field is sent as zero,
             // hence 0 on refusal.
             return std::vector<Field>{{0x54, 4, 7}, {0x58, 4, 8}, {0x5C, 4, 9}};
         },
         {{0x50, 4, 2}},
         2,
         0},
        {"stopStreaming",
         3,
         21,
         [](CDriverLink& l, Vars&) { return ULONGLONG(l.stopStreaming()); },
         None,
         {},
         1,
         0},
    };
    return cases;
}

// Copies the low bytes of the value, which works because Windows targets are little-endian: 96000
// with width 4 gives 00 77 01 00. Nothing is bounds-checked, so offset plus width must stay within
// DEVICE_REQUEST_SIZE and width must not exceed 8.
void Put(std::uint8_t* block, const Field& f) {
    std::memcpy(block + f.offset, &f.value, static_cast<std::size_t>(f.width));
}

// Runs the table against one fake device whose handler is steered by row_ and refuse_. The test
// sets these before each call and the handler reads them while the call is in progress.
class RequestTest : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        devices().add(GUID_DEVINTERFACE_CONTROL, [this](std::uint8_t* b, ULONG, ULONG, ULONG_PTR*) {
            // Only open's identity check is answered here, while no row is active. The
            // checkInterface row sends the same kind of request and must get the row's answer or
            // refusal instead. Until row_ is set, open must send nothing but identity requests,
            // since the code below reads through row_.
            if (row_ == nullptr && AnswerIdentity(b))
                return STATUS_SUCCESS;
            if (refuse_) {
                std::memset(b, 0xEE, DEVICE_REQUEST_SIZE); // must not reach the caller
                return STATUS_INVALID_PARAMETER;
            }
            // Written over the received block, so a field the row does not name goes back with the
            // value that was sent.
            for (const Field& f : row_->answer)
                Put(b, f);
            return STATUS_SUCCESS;
        });
        // A fatal failure in SetUp keeps the test body from running, so the table is not tried
        // without an open device in slot 0.
        ASSERT_EQ(link_.open(), 1);
        link_.select(0);
    }

    // Each row gets fresh variables and its own event, so nothing a call writes back can reach the
    // next row.
    void runTable(bool refuse) {
        refuse_ = refuse;
        for (const Case& c : Cases()) {
            SCOPED_TRACE(c.name);
            row_ = &c;
            Vars vars;
            // A real handle is non-zero, so an event field the call forgot to fill would differ
            // from the expected block.
            vars.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            // The block expected, from the variables as the call finds them.
            std::uint8_t expected[DEVICE_REQUEST_SIZE] = {};
            Put(expected, {0x00, 4, c.group});
            Put(expected, {0x08, 4, c.command});
            // Must run before the call: attachStatusBlock, for one, replaces viewKey 0x55 with
            // 0xABCD on success, and fields built afterwards would expect the answer instead of
            // what was sent.
            for (const Field& f : c.sent(vars))
                Put(expected, f);
            // Drops open's identity request and the previous row's block, so the count below
            // covers this call alone.
            devices().clearSeen(0);
            const ULONGLONG answer = c.call(link_, vars);
            EXPECT_EQ(answer, refuse ? c.expectedOnFailure : c.expected);
            const auto sent = requests(0);
            // Fatal, because sent[0] is read next. Exactly one request also rules out a retry
            // after a refusal.
            ASSERT_EQ(sent.size(), 1u);
            // Comparing the whole block, not just the named fields, catches stray data such as a
            // non-zero byte between the group at 0x00 and the command at 0x08.
            for (ULONG i = 0; i < DEVICE_REQUEST_SIZE; ++i)
                EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&sent[0])[i], expected[i]) << "byte " << i;
            if (c.check)
                c.check(vars, refuse);
            CloseHandle(vars.event);
        }
        // Puts the handler back to answering identity requests, as it did before the first row.
        row_ = nullptr;
    }

    const Case* row_ = nullptr;
    bool refuse_ = false;
};

TEST_F(RequestTest, EveryCallSendsItsFieldsAndReadsItsAnswer) {
    runTable(false);
}

TEST_F(RequestTest, EveryCallAnswersFromTheBlockAsSentWhenTheDriverRefuses) {
    runTable(true);
}

// The configuration calls read and write the caller's record through the address they send.
class ConfigTest : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        // Past the identity check, the handler treats any request as a configuration read: it
        // takes the caller's address from 0x10 and writes a record there, as a driver would from
        // the caller's process.
        devices().add(GUID_DEVINTERFACE_CONTROL, [this](std::uint8_t* b, ULONG, ULONG, ULONG_PTR*) {
            if (AnswerIdentity(b))
                return STATUS_SUCCESS;
            auto* r = reinterpret_cast<DeviceRequest*>(b);
            if (refuse_)
                return STATUS_ACCESS_VIOLATION;
            DeviceConfig config{};
            config.sampleRate = 48000;
            config.bufferCount = bufferCount_;
            // The copy's status becomes the request's status, so an address that cannot be written
            // makes the call fail.
            return CopyToUser(reinterpret_cast<void*>(RequestU64(*r, 0x10)), &config, sizeof config);
        });
        ASSERT_EQ(link_.open(), 1);
        link_.select(0);
    }
    ULONG bufferCount_ = 4;
    bool refuse_ = false;
};

TEST_F(ConfigTest, ReadBufferCountPassesTwoToTenAndAnswersTenOtherwise) {
    // Covers both edges of the range: 2 and 10 pass unchanged, while 1 and 11 just outside it, and
    // 0, become 10.
    const struct {
        ULONG stored;
        ULONG answer;
    } table[] = {{1, 10}, {2, 2}, {5, 5}, {10, 10}, {11, 10}, {0, 10}};
    for (const auto& row : table) {
        bufferCount_ = row.stored;
        EXPECT_EQ(link_.readBufferCount(), row.answer) << row.stored;
    }
    // With the read refused no record arrives, and the call falls back to the same 10.
    refuse_ = true;
    EXPECT_EQ(link_.readBufferCount(), 10u);
}

TEST_F(ConfigTest, ReadConfigFillsTheCallersRecordAndNeedsOne) {
    DeviceConfig config{};
    EXPECT_TRUE(link_.readConfig(&config));
    EXPECT_EQ(config.sampleRate, 48000u);
    // Clears the successful read's request, so the empty list below shows that a null record is
    // turned down before anything is sent.
    devices().clearSeen(0);
    EXPECT_FALSE(link_.readConfig(nullptr));
    EXPECT_TRUE(requests(0).empty());
}

// The calls that check the selected slot for INVALID_HANDLE_VALUE, and the block-copying calls.
TEST_F(LinkTest, CallsThatSendNothingForAnInvalidSlotOrMissingData) {
    std::vector<std::uint8_t> copied;
    ULONGLONG copyAddress = 0;
    ULONG queryAnswer = 0;
    devices().add(GUID_DEVINTERFACE_CONTROL, [&](std::uint8_t* b, ULONG, ULONG, ULONG_PTR*) {
        auto* r = reinterpret_cast<DeviceRequest*>(b);
        // The condition itself writes the identity answer, so the branch has nothing left to do
        // and falls through to success.
        if (AnswerIdentity(b)) {
        } else if (r->command == REQ_DEVICE_NOP10 || r->command == REQ_DEVICE_BLOCK_QUERY) {
            // The two commands keep size and address in different fields: 0x34 and 0x48 for the
            // block write, 0x38 and 0x50 for the query.
            const ULONG size = RequestU32(*r, r->command == REQ_DEVICE_NOP10 ? 0x34 : 0x38);
            copyAddress = RequestU64(*r, r->command == REQ_DEVICE_NOP10 ? 0x48 : 0x50);
            copied.resize(size);
            // The bytes are taken while the request is being handled, so the test need not read
            // the sent address after the call has returned.
            EXPECT_EQ(CopyFromUser(copied.data(), reinterpret_cast<void*>(copyAddress), size),
                      STATUS_SUCCESS);
            // Set for both commands, yet writeDeviceBlock below answers TRUE while this is 0: only
            // the query looks at it.
            SetRequestU32(*r, 0x20, queryAnswer);
        }
        return STATUS_SUCCESS;
    });
    ASSERT_EQ(link_.open(), 1);
    link_.select(0);
    std::uint8_t data[64];
    for (int i = 0; i < 64; ++i)
        data[i] = static_cast<std::uint8_t>(3 * i);

    // The data goes in a heap copy of its own.
    devices().clearSeen(0);
    EXPECT_TRUE(link_.writeDeviceBlock(10, data));
    ASSERT_EQ(requests(0).size(), 1u);
    EXPECT_EQ(RequestU32(requests(0)[0], 0x34), 10u);
    EXPECT_NE(copyAddress, At(data));
    EXPECT_EQ(copied, std::vector<std::uint8_t>(data, data + 10));
    // Zero size or null data counts as success with nothing to do: the answer is TRUE, but the
    // request count stays at 1.
    EXPECT_TRUE(link_.writeDeviceBlock(0, data));
    EXPECT_TRUE(link_.writeDeviceBlock(10, nullptr));
    EXPECT_EQ(requests(0).size(), 1u);

    // The query answers TRUE only for a non-zero answer at 0x20, and takes exactly 64 bytes.
    EXPECT_FALSE(link_.queryDeviceBlock(64, data, 5));
    EXPECT_EQ(RequestU32(requests(0).back(), 0x3C), 5u);
    EXPECT_EQ(RequestU32(requests(0).back(), 0x38), 64u);
    EXPECT_EQ(copied, std::vector<std::uint8_t>(data, data + 64));
    queryAnswer = 1;
    EXPECT_TRUE(link_.queryDeviceBlock(64, data, 5));
    // queryAnswer is still 1 here, so these FALSE answers come from the arguments and not from the
    // driver. The total of 3 is one write and two queries.
    EXPECT_FALSE(link_.queryDeviceBlock(63, data, 5));
    EXPECT_FALSE(link_.queryDeviceBlock(64, nullptr, 5));
    EXPECT_EQ(requests(0).size(), 3u);

    // A slot holding INVALID_HANDLE_VALUE: nothing is sent.
    HANDLE saved = link_.handles[0];
    link_.handles[0] = INVALID_HANDLE_VALUE;
    EXPECT_FALSE(link_.registerNotifyEvent(nullptr, REQ_SET_PANEL_EVENT));
    EXPECT_FALSE(link_.writeDeviceBlock(10, data));
    EXPECT_FALSE(link_.queryDeviceBlock(64, data, 0));
    // The real handle goes back before TearDown, so that closeAll finds it in its slot.
    link_.handles[0] = saved;
    EXPECT_EQ(requests(0).size(), 3u);
}

// The event handle a call sends is one the driver can reference in the caller's process.
TEST_F(LinkTest, AnEventSentIsReferencedByTheDriverInTheCallersProcess) {
    NTSTATUS referenced = STATUS_UNSUCCESSFUL;
    PEPROCESS seenIn = nullptr;
    devices().add(GUID_DEVINTERFACE_CONTROL, [&](std::uint8_t* b, ULONG, ULONG, ULONG_PTR*) {
        if (AnswerIdentity(b))
            return STATUS_SUCCESS;
        auto* r = reinterpret_cast<DeviceRequest*>(b);
        PVOID object = nullptr;
        // UserMode has the handle looked up and its access checked as the caller's own, in the
        // table of the process that is current, which is why the handler must run in the caller's
        // process.
        referenced =
            ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(RequestU64(*r, 0x10)), EVENT_MODIFY_STATE,
                                      *ExEventObjectType, UserMode, &object, nullptr);
        seenIn = PsGetCurrentProcess();
        if (NT_SUCCESS(referenced)) {
            // Signals through the referenced object, so the test's wait on its own handle shows
            // both name the same event. The reference is then dropped to balance the one taken.
            KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE);
            ObDereferenceObject(object);
        }
        return referenced;
    });
    ASSERT_EQ(link_.open(), 1);
    link_.select(0);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_TRUE(link_.setNotifyEvent(event));
    EXPECT_EQ(seenIn, process_);
    // A zero timeout only polls: the event must have been signalled before setNotifyEvent
    // returned.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    CloseHandle(event);
    EXPECT_FALSE(link_.setNotifyEvent(event)); // closed: the driver's reference fails
    EXPECT_EQ(referenced, STATUS_INVALID_HANDLE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

} // namespace
} // namespace linktest

// The HID interface's register protocol as the firmware speaks it: output reports in the data stage of
// SET_REPORT change registers, transactions and queries are answered in order on the interrupt
// endpoint, and what does not fit the protocol is refused or ignored.
#include "test_host.h"

#include "common/hid_report.h"

#include <gtest/gtest.h>

#include <string>

namespace vdev {
namespace {

// A report as the host builds it (report id 0 first), with the given message and command.
std::vector<std::uint8_t> hostReport(std::vector<std::uint8_t> message, std::uint8_t command,
                                     std::uint32_t reportBytes = kHidReportBytes) {
    // The extra byte is the report id at index 0, and the zero fill makes unused bytes and the id
    // 0. With the default 32-byte report the vector holds 33 bytes.
    std::vector<std::uint8_t> r(reportBytes + 1, 0);
    // The offsets count from the id byte, so they index this vector and not the wire data. Nothing
    // checks that the message fits before the end. The command goes in afterwards, so it would
    // overwrite a message byte that reached its place.
    std::copy(message.begin(), message.end(), r.begin() + hidreg::kMessageAt);
    r[hidreg::kCommandAt] = command;
    return r;
}

std::vector<std::uint8_t> registerWrite(std::uint8_t reg, std::uint8_t value) {
    // After the two magic bytes come the first register, a zero, the number of registers and then
    // one value for each. Here the count is 1. With a count of 2 the second value goes to the next
    // register, as the two-register case below expects.
    return hostReport({0x12, 0x34, reg, 0x00, 0x01, value}, hidreg::kCommandWrite);
}

// What the host's HID class sends: the report without its id byte, as an output report with id 0.
test::Reply setReport(test::TestHost& host, const std::vector<std::uint8_t>& report,
                      std::uint16_t wValue = 0x0200) {
    // Only the id byte is removed, and the request's length is taken from what is left. A report
    // built too short or too long therefore reaches the device with that wrong length, which the
    // refusal tests rely on.
    std::vector<std::uint8_t> wire(report.begin() + 1, report.end());
    return host.request(0x21, kHidSetReport, wValue, kHidInterface, static_cast<std::uint16_t>(wire.size()),
                        wire);
}

// An empty result means the device had nothing to send, which differs from a packet of length 0.
// The room is the number of bytes the host offers and caps the answer.
std::optional<std::vector<std::uint8_t>> poll(VeskaDevice& device, std::uint32_t room = kHidReportBytes) {
    std::vector<std::uint8_t> packet(room);
    // The start value is far above any room used here. If the device returned true without setting
    // the length, the packet would grow to 65535 bytes and the size checks would fail.
    std::uint32_t length = 0xFFFF;
    if (!device.interruptIn(kHidEndpoint, packet.data(), room, &length))
        return std::nullopt;
    packet.resize(length);
    return packet;
}

class DeviceHidTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, so device_ must stay above host_,
    // which is built from it. The device is configured here because SET_REPORT is refused before
    // that.
    explicit DeviceHidTest(DeviceOptions options = {}) : device_(std::move(options)), host_(device_) {
        host_.setConfiguration(kConfigurationValue);
    }
    VeskaDevice device_;
    test::TestHost host_;
};

TEST_F(DeviceHidTest, OutputReportsWriteRegistersOrAreRefused) {
    struct Case {
        std::string what;
        std::vector<std::uint8_t> report;
        sim::ControlResult result;
        // An empty value means the register was never written, which is not the same as holding 0.
        std::optional<std::uint8_t> reg07; // register 0x07 afterwards
        std::optional<std::uint8_t> reg08;
    };
    std::vector<std::uint8_t> shortReport = registerWrite(0x07, 0x11);
    shortReport.pop_back();
    std::vector<std::uint8_t> longReport = registerWrite(0x07, 0x12);
    longReport.push_back(0);
    // The cases share one device and run in this order, so the expected registers build up. The
    // first case leaves 0x07 at 0xC8, the second sets 0x90 and 0x91, and the later ones must leave
    // both alone. An ignored message is still accepted with Ok; here only a wrong length stalls.
    const Case cases[] = {
        {"a register write", registerWrite(0x07, 0xC8), sim::ControlResult::Ok, 0xC8, std::nullopt},
        {"two registers in one message", hostReport({0x12, 0x34, 0x07, 0x00, 0x02, 0x90, 0x91}, 0x80),
         sim::ControlResult::Ok, 0x90, 0x91},
        {"another command", hostReport({0x12, 0x34, 0x07, 0x00, 0x01, 0x55}, 0x42), sim::ControlResult::Ok,
         0x90, 0x91},
        {"wrong magic", hostReport({0x12, 0x35, 0x07, 0x00, 0x01, 0x66}, 0x80), sim::ControlResult::Ok, 0x90,
         0x91},
        {"no payload", hostReport({0x12, 0x34, 0x07, 0x00, 0x00}, 0x80), sim::ControlResult::Ok, 0x90, 0x91},
        {"a read request with the write command", hostReport({0x52, 0x34, 0x07, 0x00, 0x01, 0x67}, 0x80),
         sim::ControlResult::Ok, 0x90, 0x91},
        {"a byte short of the report", shortReport, sim::ControlResult::Stall, 0x90, 0x91},
        {"a byte longer than the report", longReport, sim::ControlResult::Stall, 0x90, 0x91},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(setReport(host_, c.report).result, c.result);
        EXPECT_EQ(device_.hidRegister(0x07), c.reg07);
        EXPECT_EQ(device_.hidRegister(0x08), c.reg08);
    }
    // Six of the eight reports have the right length and are kept, even the four whose content is
    // ignored. The write log counts registers, not reports: one from the first case and two from
    // the second make 3.
    EXPECT_EQ(device_.hidReports().size(), 6u) << "refused reports are not kept";
    EXPECT_EQ(device_.hidWrites().size(), 3u);
    EXPECT_FALSE(poll(device_)) << "plain writes are not answered";
}

TEST_F(DeviceHidTest, SetReportIsRefusedOutsideTheOutputReportOfInterfaceZero) {
    // The report itself is valid, so each refusal below can come only from the request's type, id
    // or interface, or from the missing configuration.
    const std::vector<std::uint8_t> r = registerWrite(0x2A, 0xC0);
    EXPECT_EQ(setReport(host_, r, 0x0100).result, sim::ControlResult::Stall) << "an input report";
    EXPECT_EQ(setReport(host_, r, 0x0201).result, sim::ControlResult::Stall) << "report id 1";
    std::vector<std::uint8_t> wire(r.begin() + 1, r.end());
    // This goes round setReport because that helper fixes the interface. The length of 32 is
    // correct, which leaves the interface as the only thing wrong.
    EXPECT_EQ(host_.request(0x21, kHidSetReport, 0x0200, kControlInterface, 32, wire).result,
              sim::ControlResult::Stall);
    host_.setConfiguration(0);
    EXPECT_EQ(setReport(host_, r).result, sim::ControlResult::Stall) << "unconfigured";
    EXPECT_EQ(device_.hidRegister(0x2A), std::nullopt);
}

// The registers one panel sync writes, in its order, end up in the register file and the write log.
TEST_F(DeviceHidTest, PanelSyncSequenceIsKeptWithItsFrame) {
    // STRIP0_LEFT comes first and last with different values. The log must keep both writes, while
    // the register holds only the later one.
    const std::pair<std::uint8_t, std::uint8_t> sync[] = {
        {HID_REG_STRIP0_LEFT, 0xC8}, {HID_REG_STRIP0_RIGHT, 0xC8}, {HID_REG_STRIP1_MUTE, 0x01},
        {HID_REG_STRIP1_LEFT, 0x9F}, {HID_REG_STRIP1_RIGHT, 0xA0}, {HID_REG_SYNC_DONE, 0x01},
        {HID_REG_INIT, 0x00},        {HID_REG_STRIP0_LEFT, 0x00}};
    // Frames are numbered from 0, so after three of them the current one is 2. The writes that
    // follow must all be logged with that number.
    for (int i = 0; i < 3; ++i)
        host_.frame(nullptr, std::nullopt);
    for (const auto& [reg, value] : sync)
        ASSERT_EQ(setReport(host_, registerWrite(reg, value)).result, sim::ControlResult::Ok);
    const std::vector<HidRegisterWrite> writes = device_.hidWrites();
    // The loop below indexes sync by the log's length, so a longer log has to end the test here.
    ASSERT_EQ(writes.size(), std::size(sync));
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].reg, sync[i].first);
        EXPECT_EQ(writes[i].value, sync[i].second);
        EXPECT_EQ(writes[i].frame, 2u);
    }
    EXPECT_EQ(device_.hidRegister(HID_REG_STRIP0_LEFT), 0x00) << "the last write wins";
    EXPECT_EQ(device_.hidRegister(HID_REG_STRIP1_RIGHT), 0xA0);
    EXPECT_EQ(device_.hidRegister(0x08), std::nullopt);
}

// Transactions and queries are answered on the interrupt endpoint, in order, numbered; a read
// request answers the registers' values; a reset drops what was not read.
TEST_F(DeviceHidTest, TransactionsAndQueriesAreAnsweredInOrder) {
    EXPECT_FALSE(poll(device_)) << "nothing to send: NAK";
    setReport(host_, hostReport({0x12, 0x34, 0x40, 0x00, 0x02, 0x0A, 0x0B}, hidreg::kCommandTransaction));
    // The read starts one register below the two just written. Its three values are therefore 0
    // for 0x3F, which was never written, then 0x0A and 0x0B.
    setReport(host_, hostReport({0x52, 0x34, 0x3F, 0x00, 0x03}, hidreg::kCommandTransaction));
    setReport(host_, hostReport({}, hidreg::kCommandQuery));
    EXPECT_EQ(device_.hidAnswersWaiting(), 3u);
    EXPECT_EQ(device_.hidRegister(0x41), 0x0B) << "a write transaction writes";

    // Answers on the wire: [0] sequence, [1] done | length, [2..] payload.
    const std::optional<std::vector<std::uint8_t>> write = poll(device_);
    ASSERT_TRUE(write);
    ASSERT_EQ(write->size(), kHidReportBytes);
    // Transactions and queries share one sequence, so the three answers carry 0, 1 and 2 whatever
    // their kind. The write's answer has no payload, which makes its second byte 0x80; the read
    // returns three bytes, which makes it 0x83.
    EXPECT_EQ((*write)[0], 0);
    EXPECT_EQ((*write)[1], 0x80);
    const std::optional<std::vector<std::uint8_t>> read = poll(device_);
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)[0], 1);
    EXPECT_EQ((*read)[1], 0x83);
    EXPECT_EQ(std::vector<std::uint8_t>(read->begin() + 2, read->begin() + 5),
              (std::vector<std::uint8_t>{0x00, 0x0A, 0x0B}))
        << "an unwritten register reads 0";
    const std::optional<std::vector<std::uint8_t>> query = poll(device_, 8);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->size(), 8u) << "cut to the room the host gives";
    EXPECT_EQ((*query)[0], 2);
    // The query's answer was cut to 8 bytes, and the rest is not sent in a later packet.
    EXPECT_FALSE(poll(device_));

    for (int i = 0; i < 3; ++i)
        setReport(host_, hostReport({}, hidreg::kCommandQuery));
    // The reset report is built by hand because hostReport places only a message and a command.
    // Apart from the marker it is all zero.
    std::vector<std::uint8_t> reset(kHidReportBytes + 1, 0);
    reset[hidreg::kResetAt] = hidreg::kResetMarker;
    setReport(host_, reset);
    EXPECT_FALSE(poll(device_)) << "the reset dropped the waiting answers";
}

TEST_F(DeviceHidTest, AnswersBeyondTheQueueDropTheOldest) {
    // The queries are numbered from 0, two more than the queue holds. The newest ones stay, so the
    // first answer read must be number 2.
    for (std::size_t i = 0; i < kHidAnswerQueue + 2; ++i)
        setReport(host_, hostReport({}, hidreg::kCommandQuery));
    EXPECT_EQ(device_.hidAnswersWaiting(), kHidAnswerQueue);
    const std::optional<std::vector<std::uint8_t>> first = poll(device_);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)[0], 2) << "answers 0 and 1 were dropped";
}

TEST(DeviceHid, EndpointIsSilentUnlessConfiguredAndConnected) {
    VeskaDevice device;
    test::TestHost host(device);
    host.setConfiguration(kConfigurationValue);
    // An answer is queued while the device is configured, so the silence checked next comes from
    // the lost configuration and not from an empty queue.
    setReport(host, hostReport({}, hidreg::kCommandQuery));
    host.setConfiguration(0);
    EXPECT_FALSE(poll(device)) << "unconfigured";
    host.setConfiguration(kConfigurationValue);
    std::uint8_t packet[kHidReportBytes];
    std::uint32_t length = 0;
    EXPECT_FALSE(device.interruptIn(kCaptureEndpoint, packet, sizeof packet, &length)) << "another endpoint";
    device.unplug();
    EXPECT_FALSE(poll(device)) << "unplugged";
}

// A firmware built with 64-byte reports declares them and takes reports of that length.
TEST(DeviceHid, ReportLengthFollowsTheLayout) {
    DeviceOptions options;
    // The layout is set before the device is built from the options. The report descriptor, the
    // endpoint's packet size and the accepted length must then all follow this one value.
    options.layout.hidReportBytes = 64;
    VeskaDevice device(options);
    test::TestHost host(device);
    host.setConfiguration(kConfigurationValue);
    EXPECT_EQ(device.descriptors().hidReport, hidReportDescriptor(64));
    EXPECT_EQ(device.descriptors().find(kHidInterface, 0)->endpoints.at(0).maxPacket, 64);
    EXPECT_EQ(setReport(host, hostReport({0x12, 0x34, 0x09, 0x00, 0x01, 0x33}, 0x80, 64)).result,
              sim::ControlResult::Ok);
    EXPECT_EQ(device.hidRegister(0x09), 0x33);
    // registerWrite builds a report of the default length, so the same kind of write that worked
    // with 64 bytes is refused here.
    EXPECT_EQ(setReport(host, registerWrite(0x09, 0x44)).result, sim::ControlResult::Stall)
        << "a 32-byte report is not this device's";
}

} // namespace
} // namespace vdev

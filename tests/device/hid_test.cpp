// The panel's register writes through the HID interface: output reports in both framings, what is
// decoded into the register file, and what is refused.
#include "test_host.h"

#include <gtest/gtest.h>

#include <string>

namespace vdev {
namespace {

// A report as the panel builds it: report id 0, message 0x12 0x34 reg 0x00 1 value, 0x80 at 22.
std::vector<std::uint8_t> panelReport(std::uint8_t reg, std::uint8_t value, std::size_t length = 33) {
    std::vector<std::uint8_t> r(length, 0);
    const std::uint8_t message[] = {0x12, 0x34, reg, 0x00, 0x01, value};
    std::copy(std::begin(message), std::end(message), r.begin() + 1);
    if (r.size() > 22) {
        r[22] = kHidCommandWrite;
    }
    return r;
}

std::vector<std::uint8_t> withoutId(std::vector<std::uint8_t> r) {
    r.erase(r.begin());
    return r;
}

TEST(DeviceHid, ReportsAreDecodedIntoTheRegisterFile) {
    struct Case {
        std::string what;
        std::vector<std::uint8_t> report;
        bool accepted;
        std::optional<std::uint8_t> reg07; // register 0x07 afterwards
    };
    std::vector<std::uint8_t> noCommand = panelReport(0x07, 0x55);
    noCommand[22] = 0x81;
    std::vector<std::uint8_t> badMagic = panelReport(0x07, 0x66);
    badMagic[2] = 0x35;
    std::vector<std::uint8_t> twoBytes = panelReport(0x07, 0x67);
    twoBytes[5] = 2;
    const Case cases[] = {
        {"panel framing, 33 bytes", panelReport(0x07, 0xC8), true, 0xC8},
        {"panel framing, 23 bytes", panelReport(0x07, 0x7F, 23), true, 0x7F},
        {"without the id byte", withoutId(panelReport(0x07, 0x90)), true, 0x90},
        {"another command", noCommand, true, 0x90},
        {"wrong magic", badMagic, true, 0x90},
        {"payload of two bytes", twoBytes, true, 0x90},
        {"too short for the command byte", panelReport(0x07, 0x11, 22), false, 0x90},
        {"longer than the report", panelReport(0x07, 0x12, 40), false, 0x90},
        {"empty", {}, false, 0x90},
    };
    VeskaDevice device;
    std::size_t accepted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(device.hidOutputReport(c.report.data(), static_cast<std::uint32_t>(c.report.size())),
                  c.accepted);
        EXPECT_EQ(device.hidRegister(0x07), c.reg07);
        accepted += c.accepted ? 1 : 0;
    }
    EXPECT_EQ(device.hidReports().size(), accepted);
    EXPECT_EQ(device.counters().hidReports, accepted);
    EXPECT_EQ(device.hidWrites().size(), 3u);
}

// The registers one panel sync writes, in its order, end up in the register file and the write log.
TEST(DeviceHid, PanelSyncSequenceIsKept) {
    const std::pair<std::uint8_t, std::uint8_t> sync[] = {{0x1A, 0x00}, {0x07, 0xC8}, {0x09, 0xC8},
                                                          {0x2A, 0x01}, {0x1C, 0x9F}, {0x1E, 0xA0},
                                                          {0x2C, 0x01}, {0x07, 0x00}};
    VeskaDevice device;
    test::TestHost host(device);
    for (int i = 0; i < 3; ++i) {
        host.frame(nullptr, std::nullopt);
    }
    for (const auto& [reg, value] : sync) {
        const std::vector<std::uint8_t> r = panelReport(reg, value);
        ASSERT_TRUE(device.hidOutputReport(r.data(), static_cast<std::uint32_t>(r.size())));
    }
    const std::vector<HidRegisterWrite> writes = device.hidWrites();
    ASSERT_EQ(writes.size(), std::size(sync));
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].reg, sync[i].first);
        EXPECT_EQ(writes[i].value, sync[i].second);
        EXPECT_EQ(writes[i].frame, 2u);
    }
    EXPECT_EQ(device.hidRegister(0x07), 0x00) << "the last write wins";
    EXPECT_EQ(device.hidRegister(0x1E), 0xA0);
    EXPECT_EQ(device.hidRegister(0x2C), 0x01);
    EXPECT_EQ(device.hidRegister(0x08), std::nullopt);
}

TEST(DeviceHid, SetReportOnTheControlPipeWritesRegistersToo) {
    VeskaDevice device;
    test::TestHost host(device);
    host.setConfiguration(1);
    const std::vector<std::uint8_t> r = withoutId(panelReport(0x2A, 0xC0));
    const auto reply =
        host.request(0x21, 0x09, 0x0200, kHidInterface, static_cast<std::uint16_t>(r.size()), r);
    EXPECT_EQ(reply.result, sim::ControlResult::Ok);
    EXPECT_EQ(device.hidRegister(0x2A), 0xC0);
    EXPECT_EQ(host.request(0x21, 0x09, 0x0100, kHidInterface, static_cast<std::uint16_t>(r.size()), r).result,
              sim::ControlResult::Stall)
        << "an input report cannot be set";
}

} // namespace
} // namespace vdev

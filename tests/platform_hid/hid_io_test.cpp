// Reports through the HID class driver as the panel moves them: an output report written with WriteFile
// crosses the bus as SET_REPORT and changes a register of the VESKA-2; input reports (the firmware's
// answers) are read overlapped, waited for and cancelled; opens carry their access and share modes;
// injected faults and an unplug fail what they should.
#include "tests/platform_hid/hid_fixture.h"

#include "common/control_interface.h"
#include "common/hid_report.h"
#include "platform/sim/clock.h"
#include "platform/sim/hid.h"
#include "platform/sim/pnp.h"
#include "platform/sim/usb.h"
#include "tests/support/clock_pump.h"
#include "tests/support/usbmon_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace hidtest {
namespace {

constexpr DWORD kReport = 33; // the VESKA-2's report length with the id byte

std::u16string Wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// The report the panel builds for one register write: id 0, the message, 0x80 at offset 22.
std::vector<std::uint8_t> RegisterWrite(std::uint8_t reg, std::uint8_t value, std::size_t length = kReport) {
    std::vector<std::uint8_t> r(length, 0);
    const std::uint8_t message[] = {hidreg::kMagic0, hidreg::kMagic1, reg, 0x00, 0x01, value};
    std::copy(std::begin(message), std::end(message), r.begin() + hidreg::kMessageAt);
    r[hidreg::kCommandAt] = hidreg::kCommandWrite;
    return r;
}

// A transaction: a read request (bit 6 of message byte 0) of n registers from reg.
std::vector<std::uint8_t> RegisterRead(std::uint8_t reg, std::uint8_t n) {
    std::vector<std::uint8_t> r(kReport, 0);
    const std::uint8_t message[] = {hidreg::kMagic0 | hidreg::kReadRequestBit, hidreg::kMagic1, reg, 0x00, n};
    std::copy(std::begin(message), std::end(message), r.begin() + hidreg::kMessageAt);
    r[hidreg::kCommandAt] = hidreg::kCommandTransaction;
    return r;
}

// Writes the report from the calling thread's stack (a program's buffers are its own memory).
BOOL Write(HANDLE file, const std::vector<std::uint8_t>& report, DWORD* written) {
    std::uint8_t buffer[128] = {};
    std::copy(report.begin(), report.end(), buffer);
    return WriteFile(file, buffer, static_cast<DWORD>(report.size()), written, nullptr);
}

class HidIoTest : public HidTest {
protected:
    void SetUp() override {
        HidTest::SetUp();
        device_ = &plug();
        path_ = Wide(sim::hid::find(0x9E61, 0x0005).path);
        ASSERT_FALSE(path_.empty());
    }
    vdev::VeskaDevice* device_ = nullptr;
    std::u16string path_;
};

TEST_F(HidIoTest, RegisterWriteChangesTheDeviceAndCrossesTheBus) {
    const std::string pcap = ::testing::TempDir() + "hid_" + std::to_string(::getpid()) + ".pcap";
    ASSERT_TRUE(sim::usb::startCapture(pcap));
    sim::clock::advance(5);
    File write(path_, GENERIC_WRITE);
    ASSERT_TRUE(write.valid()) << write.error();
    const std::vector<std::uint8_t> report = RegisterWrite(HID_REG_STRIP0_LEFT, 0xC8);
    DWORD written = 0;
    ASSERT_TRUE(Write(write.get(), report, &written));
    EXPECT_EQ(written, kReport);
    sim::usb::stopCapture();
    EXPECT_EQ(device_->hidRegister(HID_REG_STRIP0_LEFT), 0xC8);

    const std::vector<sim::usb::OutputReport> seen = sim::usb::outputReports();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].report, report) << "the id byte, then the 32 bytes sent";
    EXPECT_TRUE(seen[0].delivered);
    EXPECT_TRUE(seen[0].registerWrite);
    EXPECT_TRUE(seen[0].onlyThoseBytes);
    EXPECT_EQ(seen[0].reg, HID_REG_STRIP0_LEFT);
    EXPECT_EQ(seen[0].value, 0xC8);
    EXPECT_EQ(seen[0].interfaceNumber, 0);
    EXPECT_EQ(seen[0].timeUs, 5000u);

    // In the capture: SET_REPORT (output report 0) to interface 0 with the report's 32 bytes.
    std::vector<std::uint8_t> header;
    const std::vector<veska::test::UsbmonRecord> records = veska::test::ReadUsbmonCapture(pcap, &header);
    std::remove(pcap.c_str());
    const veska::test::UsbmonRecord* submit = nullptr;
    for (const auto& r : records)
        if (r.type() == 'S' && r.xferType() == 2 && r.setup()[1] == 0x09)
            submit = &r;
    ASSERT_NE(submit, nullptr);
    EXPECT_EQ(submit->setup(), (std::vector<std::uint8_t>{0x21, 0x09, 0x00, 0x02, 0x00, 0x00, 32, 0x00}));
    EXPECT_EQ(submit->data(), std::vector<std::uint8_t>(report.begin() + 1, report.end()));
}

TEST_F(HidIoTest, WritesThatAreNotTheOutputReportAreRefused) {
    File write(path_, GENERIC_WRITE);
    File readOnly(path_, GENERIC_READ);
    std::vector<std::uint8_t> numbered = RegisterWrite(HID_REG_INIT, 0);
    numbered[0] = 1;
    struct Case {
        const char* what;
        HANDLE file;
        std::vector<std::uint8_t> report;
        DWORD error;
    };
    const Case cases[] = {
        {"a byte short", write.get(), RegisterWrite(HID_REG_INIT, 0, kReport - 1), ERROR_INVALID_USER_BUFFER},
        {"a byte long", write.get(), RegisterWrite(HID_REG_INIT, 0, kReport + 1), ERROR_INVALID_USER_BUFFER},
        {"report id 1", write.get(), numbered, ERROR_INVALID_PARAMETER},
        {"a handle without write access", readOnly.get(), RegisterWrite(HID_REG_INIT, 0),
         ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DWORD written = 99;
        EXPECT_FALSE(Write(c.file, c.report, &written));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(written, 0u);
    }
    EXPECT_TRUE(sim::usb::outputReports().empty()) << "nothing reached the bus";
    EXPECT_EQ(device_->hidRegister(HID_REG_INIT), std::nullopt);
}

// The panel's read half: an overlapped read waits for the firmware's answer, which arrives on the
// interrupt endpoint; every open with read access gets it; one that comes before the read waits for it.
TEST_F(HidIoTest, AnswersAreReadOverlappedByEveryReader) {
    File write(path_, GENERIC_WRITE);
    File read(path_, GENERIC_READ, FILE_FLAG_OVERLAPPED);
    File second(path_, GENERIC_READ);
    ASSERT_TRUE(read.valid() && second.valid());
    DWORD n = 0;
    ASSERT_TRUE(Write(write.get(), RegisterWrite(0x40, 0x55), &n));
    ASSERT_TRUE(Write(write.get(), RegisterWrite(0x41, 0x66), &n));

    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    std::uint8_t answer[kReport] = {};
    EXPECT_FALSE(ReadFile(read.get(), answer, kReport, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "reset when the read started";

    ASSERT_TRUE(Write(write.get(), RegisterRead(0x40, 2), &n));
    sim::clock::advance(20); // the endpoint is polled every 10 ms
    sim::clock::drainDpcs();
    ASSERT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    DWORD got = 0;
    ASSERT_TRUE(GetOverlappedResult(read.get(), &overlapped, &got, FALSE));
    EXPECT_EQ(got, kReport);
    EXPECT_EQ(answer[0], 0) << "report id";
    EXPECT_EQ(answer[hidreg::kAnswerStateAt], hidreg::kAnswerDone | 2);
    EXPECT_EQ(answer[hidreg::kAnswerPayloadAt], 0x55);
    EXPECT_EQ(answer[hidreg::kAnswerPayloadAt + 1], 0x66);

    // The second reader kept the same report until it asked.
    std::uint8_t kept[kReport] = {};
    ASSERT_TRUE(ReadFile(second.get(), kept, kReport, &got, nullptr));
    EXPECT_EQ(std::vector<std::uint8_t>(kept, kept + kReport),
              std::vector<std::uint8_t>(answer, answer + kReport));
    std::uint8_t small[kReport - 1];
    EXPECT_FALSE(ReadFile(second.get(), small, sizeof small, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    CloseHandle(event);
}

// The read half's wait: 32 ms without an answer, then CancelIo ends the read aborted.
TEST_F(HidIoTest, UnansweredReadTimesOutAndIsCancelled) {
    File read(path_, GENERIC_READ, FILE_FLAG_OVERLAPPED);
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    std::uint8_t answer[kReport] = {};
    EXPECT_FALSE(ReadFile(read.get(), answer, kReport, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    {
        veska::test::ClockPump pump;
        EXPECT_EQ(WaitForSingleObject(event, 32), WAIT_TIMEOUT);
    }
    EXPECT_TRUE(CancelIo(read.get()));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    DWORD got = 7;
    EXPECT_FALSE(GetOverlappedResult(read.get(), &overlapped, &got, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(got, 0u);
    CloseHandle(event);
}

// Each open fault refuses its kind of open only; a write fault fails the report before the bus.
TEST_F(HidIoTest, InjectedFaultsFailWhatTheyName) {
    struct Case {
        const char* what;
        sim::hid::Faults faults;
        bool query, write, read, writes;
    };
    const Case cases[] = {
        {"query open fails", {true, false, false, false, false}, false, true, true, true},
        {"write open fails", {false, false, true, false, false}, true, false, true, true},
        {"read open fails", {false, false, false, true, false}, true, true, false, true},
        {"writes fail", {false, false, false, false, true}, true, true, true, false},
    };
    const std::string path(path_.begin(), path_.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sim::hid::setFaults(path, c.faults));
        File query(path_, 0);
        File write(path_, GENERIC_WRITE);
        File read(path_, GENERIC_READ, FILE_FLAG_OVERLAPPED);
        EXPECT_EQ(query.valid(), c.query);
        EXPECT_EQ(write.valid(), c.write);
        EXPECT_EQ(read.valid(), c.read);
        for (const File* f : {&query, &write, &read}) {
            if (!f->valid()) {
                EXPECT_EQ(f->error(), ERROR_ACCESS_DENIED);
            }
        }
        if (write.valid()) {
            DWORD n = 0;
            EXPECT_EQ(Write(write.get(), RegisterWrite(HID_REG_SYNC_DONE, 1), &n), c.writes ? TRUE : FALSE);
            if (!c.writes) {
                EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
            }
        }
    }
    EXPECT_EQ(sim::usb::outputReports().size(), 2u) << "the failed write never reached the bus";
}

// Data opens check one another's share modes; a query open takes no part.
TEST_F(HidIoTest, DataOpensRespectEachOthersShareModes) {
    HANDLE exclusive = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
    File write(path_, GENERIC_WRITE);
    EXPECT_FALSE(write.valid());
    EXPECT_EQ(write.error(), ERROR_SHARING_VIOLATION);
    File query(path_, 0);
    EXPECT_TRUE(query.valid());
    CloseHandle(exclusive);
    File again(path_, GENERIC_WRITE);
    EXPECT_TRUE(again.valid());
}

// Unplugged: the pending read ends, the next write fails, and closing the handles lets the removal
// finish (nothing is left behind: the fixture's teardown checks).
TEST_F(HidIoTest, UnplugFailsThePendingReadAndTheNextWrite) {
    File write(path_, GENERIC_WRITE);
    File read(path_, GENERIC_READ, FILE_FLAG_OVERLAPPED);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    std::uint8_t answer[kReport] = {};
    EXPECT_FALSE(ReadFile(read.get(), answer, kReport, nullptr, &overlapped));
    unplug();
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    DWORD got = 0;
    EXPECT_FALSE(GetOverlappedResult(read.get(), &overlapped, &got, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    DWORD n = 0;
    EXPECT_FALSE(Write(write.get(), RegisterWrite(HID_REG_STRIP0_LEFT, 1), &n));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    CloseHandle(event);
    write.close();
    read.close();
    sim::pnp::waitIdle();
    EXPECT_TRUE(sim::hid::collections().empty());
}

// A virtual device keeps what is written to it and sends what the test gives it.
TEST_F(HidIoTest, VirtualDeviceKeepsOutputAndSendsInput) {
    const std::string path = sim::hid::addDevice({0x1234, 0x5678, 0x0100, 4, 6});
    File write(Wide(path), GENERIC_WRITE);
    File read(Wide(path), GENERIC_READ);
    const std::vector<std::uint8_t> out = {0, 1, 2, 3, 4, 5, 6};
    DWORD n = 0;
    ASSERT_TRUE(Write(write.get(), out, &n));
    const std::vector<sim::hid::Report> kept = sim::hid::outputReports(path);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].bytes, out);
    EXPECT_FALSE(sim::hid::sendInputReport(path, {1, 2, 3})) << "not the input report's length";
    ASSERT_TRUE(sim::hid::sendInputReport(path, {9, 8, 7, 6}));
    std::uint8_t in[5] = {};
    ASSERT_TRUE(ReadFile(read.get(), in, sizeof in, &n, nullptr));
    EXPECT_EQ(std::vector<std::uint8_t>(in, in + n), (std::vector<std::uint8_t>{0, 9, 8, 7, 6}));
}

// What a program does to find its device and its driver: the HID interface by vendor and product id,
// a register write that the device takes, and the installed controller driver's version.
TEST_F(HidIoTest, ProgramFindsTheDeviceWritesARegisterAndReadsTheDriverVersion) {
    sim::hid::addDevice({0x1234, 0x5678, 0x0100, 32, 32}); // another HID device first
    std::u16string found;
    for (const std::u16string& path : HidPaths()) {
        File query(path, 0);
        HIDD_ATTRIBUTES a{sizeof(HIDD_ATTRIBUTES), 0, 0, 0};
        if (query.valid() && HidD_GetAttributes(query.get(), &a) && a.VendorID == 0x9E61 &&
            a.ProductID == 0x0005)
            found = path;
    }
    ASSERT_EQ(found, path_);
    File write(found, GENERIC_WRITE);
    const std::optional<HIDP_CAPS> caps = CapsOf(write.get());
    ASSERT_TRUE(caps);
    DWORD n = 0;
    ASSERT_TRUE(
        Write(write.get(), RegisterWrite(HID_REG_STRIP1_MUTE, 0xC0, caps->OutputReportByteLength), &n));
    EXPECT_EQ(device_->hidRegister(HID_REG_STRIP1_MUTE), 0xC0);

    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_CONTROL, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
    SP_DEVINSTALL_PARAMS_W params{};
    params.cbSize = sizeof params;
    SetupDiGetDeviceInstallParamsW(set, &device, &params);
    params.FlagsEx |= DI_FLAGSEX_INSTALLEDDRIVER;
    SetupDiSetDeviceInstallParamsW(set, &device, &params);
    ASSERT_TRUE(SetupDiBuildDriverInfoList(set, &device, SPDIT_COMPATDRIVER));
    SP_DRVINFO_DATA_V2_W driver{};
    driver.cbSize = sizeof driver;
    ASSERT_TRUE(SetupDiEnumDriverInfoW(set, &device, SPDIT_COMPATDRIVER, 0, &driver));
    char text[32];
    std::snprintf(text, sizeof text, "VESKA-2 v%d.%d ", static_cast<int>(driver.DriverVersion >> 48),
                  static_cast<int>(driver.DriverVersion >> 32 & 0xFFFF));
    EXPECT_STREQ(text, "VESKA-2 v1.0 ");
    SetupDiDestroyDriverInfoList(set, &device, SPDIT_COMPATDRIVER);
    SetupDiDestroyDeviceInfoList(set);
}

} // namespace
} // namespace hidtest

// The driver database as the panel reads it: the devices that expose usbdriver's control interface,
// their hardware ids, and their drivers (the installed one, or every one the machine's services offer
// for their ids) with the texts and versions the drivers' installations gave.
#include "tests/platform_hid/controller_devices.h"
#include "tests/platform_hid/hid_fixture.h"

#include "common/control_interface.h"

#include <gtest/gtest.h>

namespace hidtest {
namespace {

// Keeps only the low byte of each character, enough for the ASCII texts used here. Stops at the
// first zero, so on a multi-string it reads one entry.
std::string Narrow(const WCHAR* text) {
    std::string s;
    for (; *text != 0; ++text)
        s.push_back(static_cast<char>(*text));
    return s;
}

// A device of a control-interface set, with the calls the panel makes on it.
class ControllerSet {
public:
    // The set is a snapshot of the devices present now, so a test must plug or add its devices
    // before it constructs one.
    ControllerSet() {
        set_ = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_CONTROL, nullptr, nullptr,
                                    DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    }
    ~ControllerSet() { SetupDiDestroyDeviceInfoList(set_); }
    HDEVINFO get() const { return set_; }

    // Returns false past the last device and leaves the error code for the caller to check. The
    // size has to be set after the clearing, or the call would refuse the record.
    bool device(DWORD index, SP_DEVINFO_DATA* data) const {
        *data = SP_DEVINFO_DATA{};
        data->cbSize = sizeof *data;
        return SetupDiEnumDeviceInfo(set_, index, data);
    }

    // SPDRP_HARDWAREID as a list; empty when the device has none.
    std::vector<std::string> hardwareIds(SP_DEVINFO_DATA* data) const {
        // Starts zeroed, 2048 bytes being room for 1024 characters. Any failure of the call below,
        // not just a missing property, yields the empty list.
        std::vector<std::uint8_t> buffer(2048);
        std::vector<std::string> out;
        if (!SetupDiGetDeviceRegistryPropertyW(set_, data, SPDRP_HARDWAREID, nullptr, buffer.data(),
                                               static_cast<DWORD>(buffer.size()), nullptr))
            return out;
        // Each step skips one string and its terminator, and the empty string that closes the list
        // ends the walk. With "A", "B" stored as A 0 B 0 0, the reads start at 0 and 2 and stop at
        // 4.
        for (auto* at = reinterpret_cast<const WCHAR*>(buffer.data()); *at != 0; at += Narrow(at).size() + 1)
            out.push_back(Narrow(at));
        return out;
    }

    // The driver list built as the panel builds it (installedOnly adds the panel's extra flags).
    std::vector<SP_DRVINFO_DATA_V2_W> drivers(SP_DEVINFO_DATA* data, bool installedOnly) const {
        SP_DEVINSTALL_PARAMS_W params{};
        params.cbSize = sizeof params;
        // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return
        // void.
        EXPECT_TRUE(SetupDiGetDeviceInstallParamsW(set_, data, &params));
        // The flags are added to what the device already has and never taken away. A later call
        // with installedOnly false still finds them set unless the test clears FlagsEx itself.
        if (installedOnly)
            params.FlagsEx |= 0x06010800;
        // The build reads the parameters stored with the device, so they must be written back
        // before it.
        EXPECT_TRUE(SetupDiSetDeviceInstallParamsW(set_, data, &params));
        EXPECT_TRUE(SetupDiBuildDriverInfoList(set_, data, SPDIT_COMPATDRIVER));
        std::vector<SP_DRVINFO_DATA_V2_W> out;
        for (DWORD i = 0;; ++i) {
            SP_DRVINFO_DATA_V2_W d{};
            d.cbSize = sizeof d;
            if (!SetupDiEnumDriverInfoW(set_, data, SPDIT_COMPATDRIVER, i, &d)) {
                // Running out of entries is the one proper end; any other error fails the test but
                // still leaves the loop.
                EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
                break;
            }
            out.push_back(d);
        }
        return out;
    }

private:
    HDEVINFO set_;
};

// Brackets the life of the test bus with the base fixture's: created after its SetUp, destroyed
// before its TearDown. The unique_ptr makes this possible, since a plain member would live until
// the fixture object itself dies, after TearDown.
class DriverDatabaseTest : public HidTest {
protected:
    void SetUp() override {
        HidTest::SetUp();
        devices_ = std::make_unique<ControllerDevices>();
    }
    void TearDown() override {
        devices_.reset();
        HidTest::TearDown();
    }
    ControllerDevices& devices() { return *devices_; }

private:
    std::unique_ptr<ControllerDevices> devices_;
};

// Follows the whole path for one plugged controller: find it by interface, read its id, list its
// installed driver, then fetch that driver's details in two calls.
TEST_F(DriverDatabaseTest, VeskaControllerDriverIsTheInstalledDriver) {
    plug();
    ControllerSet set;
    SP_DEVINFO_DATA device{};
    ASSERT_TRUE(set.device(0, &device));
    EXPECT_EQ(set.hardwareIds(&device), (std::vector<std::string>{"USB\\VID_9E61&PID_0005"}));
    const std::vector<SP_DRVINFO_DATA_V2_W> drivers = set.drivers(&device, true);
    ASSERT_EQ(drivers.size(), 1u);
    EXPECT_EQ(Narrow(drivers[0].Description), "VESKA-2 Controller driver");
    EXPECT_EQ(Narrow(drivers[0].MfgName), "ORVANTIS");
    EXPECT_EQ(Narrow(drivers[0].ProviderName), "ORVANTIS");
    EXPECT_EQ(drivers[0].DriverVersion >> 48, 1u) << "major";
    EXPECT_EQ(drivers[0].DriverVersion >> 32 & 0xFFFF, 0u) << "minor";
    EXPECT_NE(drivers[0].DriverDate.dwHighDateTime, 0u);

    // A copy, because the detail call takes a pointer to non-const and the list is const.
    SP_DRVINFO_DATA_V2_W driver = drivers[0];
    DWORD required = 0;
    // The first call passes no buffer on purpose: it must fail and report the size, since the
    // record ends in id strings of variable length.
    EXPECT_FALSE(SetupDiGetDriverInfoDetailW(set.get(), &device, &driver, nullptr, 0, &required));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<std::uint8_t> block(required);
    auto* detail = reinterpret_cast<PSP_DRVINFO_DETAIL_DATA_W>(block.data());
    // This is the size of the fixed structure, not of the block; the block's size goes in as a
    // separate argument.
    detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
    ASSERT_TRUE(SetupDiGetDriverInfoDetailW(set.get(), &device, &driver, detail, required, nullptr));
    EXPECT_EQ(Narrow(detail->SectionName), "VESKA-2");
    EXPECT_EQ(Narrow(detail->DrvDescription), "VESKA-2 Controller driver");
    EXPECT_EQ(Narrow(detail->HardwareID), "USB\\VID_9E61&PID_0005");
    EXPECT_TRUE(SetupDiDestroyDriverInfoList(set.get(), &device, SPDIT_COMPATDRIVER));

    SP_DEVINFO_DATA none{};
    // The plugged controller must be the only device in the set.
    EXPECT_FALSE(set.device(1, &none));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
}

// Each device's record is what its installation gave, whatever the texts say (matching them is the
// panel's business), in the order the devices came.
TEST_F(DriverDatabaseTest, InstalledDriversAreRecordedAsTheirPackagesGaveThem) {
    using sim::pnp::DriverPackage;
    using sim::pnp::driverVersion;
    // The three packages differ where a text match could go wrong: b has another manufacturer, and
    // c differs from a only by the lower-case "controller" in its description.
    const DriverPackage a{
        "VESKA-2 Controller driver", "ORVANTIS", "ORVANTIS", driverVersion(1, 2, 0, 0), 2026, 1, 2};
    const DriverPackage b{
        "VESKA-2 Controller driver", "Other Maker", "ORVANTIS", driverVersion(2, 10, 0, 5), 2026, 3, 4};
    const DriverPackage c{
        "VESKA-2 controller driver", "ORVANTIS", "ORVANTIS", driverVersion(1, 3, 0, 0), 2026, 5, 6};
    // The ids of ctl_a and ctl_b differ only in the revision. The first device also carries the id
    // without a revision, which no service here registers, so only the full id can bind it.
    ControllerDevices::registerService("ctl_a", {"USB\\VID_F7E1&PID_0A51&REV_0001"}, &a);
    ControllerDevices::registerService("ctl_b", {"USB\\VID_F7E1&PID_0A51&REV_0100"}, &b);
    ControllerDevices::registerService("ctl_c", {"TESTBUS\\CONTROLLER"}, &c);
    // Without a package the function driver still runs and enables its interface, so the device
    // appears in the set but has an empty driver list.
    ControllerDevices::registerService("ctl_d", {"TESTBUS\\NOPACKAGE"}, nullptr);
    devices().add({"USB\\VID_F7E1&PID_0A51&REV_0001", "USB\\VID_F7E1&PID_0A51"});
    devices().add({"USB\\VID_F7E1&PID_0A51&REV_0100"});
    devices().add({}, {"TESTBUS\\CONTROLLER"}); // a device without hardware ids
    devices().add({"TESTBUS\\NOPACKAGE"});
    struct Case {
        std::vector<std::string> hardwareIds;
        const DriverPackage* installed; // null: the list is empty
    };
    // Parallel to the add calls above: entry i describes the device at index i of the set, so a
    // device added there needs its entry at the same place here.
    const Case cases[] = {
        {{"USB\\VID_F7E1&PID_0A51&REV_0001", "USB\\VID_F7E1&PID_0A51"}, &a},
        {{"USB\\VID_F7E1&PID_0A51&REV_0100"}, &b},
        {{}, &c},
        {{"TESTBUS\\NOPACKAGE"}, nullptr},
    };
    ControllerSet set;
    for (DWORD i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Case& expected = cases[i];
        SP_DEVINFO_DATA device{};
        ASSERT_TRUE(set.device(i, &device));
        EXPECT_EQ(set.hardwareIds(&device), expected.hardwareIds);
        // The helper returns an empty list for any failure, so the error is checked directly to
        // show that the property is missing rather than unreadable.
        if (expected.hardwareIds.empty()) {
            DWORD required = 0;
            EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set.get(), &device, SPDRP_HARDWAREID, nullptr,
                                                           nullptr, 0, &required));
            EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
        }
        const std::vector<SP_DRVINFO_DATA_V2_W> drivers = set.drivers(&device, true);
        // Has to stop the test on a mismatch, because drivers[0] is read below.
        ASSERT_EQ(drivers.size(), expected.installed != nullptr ? 1u : 0u);
        if (expected.installed == nullptr)
            continue;
        EXPECT_EQ(Narrow(drivers[0].Description), expected.installed->description);
        EXPECT_EQ(Narrow(drivers[0].MfgName), expected.installed->manufacturer);
        EXPECT_EQ(Narrow(drivers[0].ProviderName), expected.installed->provider);
        EXPECT_EQ(drivers[0].DriverVersion, expected.installed->version);
    }
    SP_DEVINFO_DATA past{};
    EXPECT_FALSE(set.device(std::size(cases), &past));
}

// Without the installed-driver flag the list holds every package that serves one of the device's ids,
// in the order the services came; a driver's details name the id it matched first.
TEST_F(DriverDatabaseTest, CompatibleListHoldsEveryPackageForTheDevicesIds) {
    const sim::pnp::DriverPackage first{"First", "ORVANTIS", "ORVANTIS", sim::pnp::driverVersion(1, 0, 0, 0),
                                        2026,    1,          1};
    const sim::pnp::DriverPackage second{"Second", "Another", "Another", sim::pnp::driverVersion(3, 1, 4, 1),
                                         2025,     6,         30};
    ControllerDevices::registerService("ctl_first", {"TESTBUS\\CONTROLLER"}, &first);
    // Lists its ids in the opposite order to the device, which has CONTROLLER as hardware id and
    // GENERIC as compatible id. The detail checks at the end thus show that the device's order
    // decides which id counts as matched.
    ControllerDevices::registerService("ctl_second", {"TESTBUS\\GENERIC", "TESTBUS\\CONTROLLER"}, &second);
    devices().add({"TESTBUS\\CONTROLLER"}, {"TESTBUS\\GENERIC"});
    ControllerSet set;
    SP_DEVINFO_DATA device{};
    ASSERT_TRUE(set.device(0, &device));
    EXPECT_EQ(set.drivers(&device, true).size(), 1u) << "the installed one only";
    SP_DEVINSTALL_PARAMS_W params{};
    params.cbSize = sizeof params;
    ASSERT_TRUE(SetupDiGetDeviceInstallParamsW(set.get(), &device, &params));
    EXPECT_EQ(params.FlagsEx, 0x06010800u) << "the parameters stay with the set's device";
    // The earlier call left its flags on this device, and asking for the full list does not remove
    // them, so they are cleared by hand.
    params.FlagsEx = 0;
    ASSERT_TRUE(SetupDiSetDeviceInstallParamsW(set.get(), &device, &params));
    const std::vector<SP_DRVINFO_DATA_V2_W> all = set.drivers(&device, false);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(Narrow(all[0].Description), "First");
    EXPECT_EQ(Narrow(all[1].Description), "Second");
    EXPECT_EQ(all[1].DriverVersion, sim::pnp::driverVersion(3, 1, 4, 1));

    SP_DRVINFO_DATA_V2_W driver = all[1];
    // A fixed block in place of the size query; it must hold the structure and the id strings that
    // follow it.
    std::vector<std::uint8_t> block(4096);
    auto* detail = reinterpret_cast<PSP_DRVINFO_DETAIL_DATA_W>(block.data());
    detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
    ASSERT_TRUE(SetupDiGetDriverInfoDetailW(set.get(), &device, &driver, detail,
                                            static_cast<DWORD>(block.size()), nullptr));
    EXPECT_EQ(Narrow(detail->HardwareID), "TESTBUS\\CONTROLLER") << "the id it matched";
    // The offset counts characters from the start of HardwareID, so it can be added to the pointer
    // directly.
    EXPECT_EQ(Narrow(detail->HardwareID + detail->CompatIDsOffset), "TESTBUS\\GENERIC");
}

// Each refusal is checked with its error code, and the calls build on each other: the same records
// are reused with one field changed at a time, so their order matters.
TEST_F(DriverDatabaseTest, RecordsOfTheWrongSizeOrSetAreRefused) {
    plug();
    ControllerSet set;
    ControllerSet other;
    SP_DEVINFO_DATA device{};
    ASSERT_TRUE(set.device(0, &device));
    // Describes the same controller as device but comes from the other set, which is enough to
    // make it invalid for the first.
    SP_DEVINFO_DATA foreign{};
    ASSERT_TRUE(other.device(0, &foreign));

    SP_DEVINSTALL_PARAMS_W params{};
    params.cbSize = sizeof params - 4;
    EXPECT_FALSE(SetupDiGetDeviceInstallParamsW(set.get(), &device, &params));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    // The size is put right again so that the foreign device is the only thing left to refuse.
    params.cbSize = sizeof params;
    EXPECT_FALSE(SetupDiGetDeviceInstallParamsW(set.get(), &foreign, &params));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    SP_DRVINFO_DATA_V2_W driver{};
    driver.cbSize = sizeof driver;
    EXPECT_FALSE(SetupDiEnumDriverInfoW(set.get(), &device, SPDIT_COMPATDRIVER, 0, &driver));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS) << "no list built yet";
    EXPECT_FALSE(SetupDiBuildDriverInfoList(set.get(), &device, SPDIT_CLASSDRIVER));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(SetupDiBuildDriverInfoList(set.get(), &device, SPDIT_COMPATDRIVER));
    // The shorter first form is accepted too. The record was cleared at its declaration, so a
    // version of 0 afterwards shows that the call wrote nothing beyond that form.
    driver.cbSize = SP_DRVINFO_DATA_V1_W_SIZE;
    ASSERT_TRUE(SetupDiEnumDriverInfoW(set.get(), &device, SPDIT_COMPATDRIVER, 0, &driver));
    EXPECT_EQ(Narrow(driver.Description), "VESKA-2 Controller driver");
    EXPECT_EQ(driver.DriverVersion, 0u) << "the first form has no version";
    // Matches neither form of the record, so the call must refuse it even though the list has an
    // entry 0.
    driver.cbSize = 100;
    EXPECT_FALSE(SetupDiEnumDriverInfoW(set.get(), &device, SPDIT_COMPATDRIVER, 0, &driver));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);

    std::uint8_t small[8];
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set.get(), &device, SPDRP_HARDWAREID, nullptr, small,
                                                   sizeof small, &required));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // In bytes: the id has 21 characters, plus its terminator and the one that ends the list, so
    // 23 characters or 46 bytes.
    EXPECT_EQ(required, 2u * (std::string("USB\\VID_9E61&PID_0005").size() + 2));
    // The buffer is as small as before, yet the error differs: a property the device does not have
    // is reported as such, whatever the buffer's size.
    EXPECT_FALSE(
        SetupDiGetDeviceRegistryPropertyW(set.get(), &device, 0x1B, nullptr, small, sizeof small, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
}

} // namespace
} // namespace hidtest

// The VESKA-2's HID interface as a program finds it: a collection of its own under the HID class,
// beside usbdriver's control interface, with the device's ids and report lengths; other HID devices in
// the same list; the collections going with their devices; the faults a test injects.
#include "tests/platform_hid/hid_fixture.h"

#include "common/control_interface.h"
#include "platform/kernel/registry.h"
#include "platform/sim/hid.h"
#include "platform/sim/pnp.h"
#include "platform/sim/program.h"
#include "platform/sim/usb.h"
#include "rig/link_client/link_client.h"

#include <gtest/gtest.h>

namespace hidtest {
namespace {

std::string Narrow(const std::u16string& s) {
    return std::string(s.begin(), s.end());
}

std::vector<std::string> MultiString(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::string> out;
    std::string entry;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
        if (c != 0)
            entry.push_back(static_cast<char>(c));
        else if (!entry.empty())
            out.push_back(std::exchange(entry, {}));
    }
    return out;
}

using HidEnumerationTest = HidTest;

TEST_F(HidEnumerationTest, VeskaHidInterfaceIsAFunctionBesideTheControlInterface) {
    plug();
    const std::vector<std::u16string> paths = HidPaths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(sim::pnp::interfaces(&GUID_DEVINTERFACE_CONTROL, true).size(), 1u) << "usbdriver's stays";

    // Its device is a child of the USB device, named after the interface, driven by the HID class.
    GUID hid{};
    HidD_GetHidGuid(&hid);
    HDEVINFO set = SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
    std::vector<std::uint8_t> ids(2048);
    DWORD type = 0, size = 0;
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, &type, ids.data(),
                                                  static_cast<DWORD>(ids.size()), &size));
    ids.resize(size);
    EXPECT_EQ(type, REG_MULTI_SZ);
    EXPECT_EQ(MultiString(ids), (std::vector<std::string>{"USB\\VID_9E61&PID_0005&REV_0100&MI_00",
                                                          "USB\\VID_9E61&PID_0005&MI_00"}));
    SetupDiDestroyDeviceInfoList(set);
    const std::optional<sim::pnp::Device> node = sim::pnp::device("USB\\VID_9E61&PID_0005&MI_00\\1&00");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->parent, std::string(linkclient::kDeviceHardwareId) + "\\1");
    EXPECT_EQ(node->service, "HidClass");
    EXPECT_EQ(node->state, sim::pnp::State::Started);

    // A query open (access 0) is enough for the attributes and the capabilities.
    File query(paths[0], 0);
    ASSERT_TRUE(query.valid()) << query.error();
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    ASSERT_TRUE(HidD_GetAttributes(query.get(), &attributes));
    EXPECT_EQ(attributes.Size, 12u);
    EXPECT_EQ(attributes.VendorID, 0x9E61);
    EXPECT_EQ(attributes.ProductID, 0x0005);
    EXPECT_EQ(attributes.VersionNumber, 0x0100);
    const std::optional<HIDP_CAPS> caps = CapsOf(query.get());
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->UsagePage, 0xFF00);
    EXPECT_EQ(caps->Usage, 0x01);
    EXPECT_EQ(caps->InputReportByteLength, 33) << "32 bytes and the report id";
    EXPECT_EQ(caps->OutputReportByteLength, 33);
    EXPECT_EQ(caps->FeatureReportByteLength, 0);
    EXPECT_EQ(caps->NumberLinkCollectionNodes, 1);
}

// The report lengths follow the device's report descriptor, with the report id byte.
TEST_F(HidEnumerationTest, ReportLengthsComeFromTheReportDescriptor) {
    vdev::DeviceOptions wide;
    wide.layout.hidReportBytes = 64;
    plug(1, wide);
    const std::string other = sim::hid::addDevice({0x1234, 0x5678, 0x0200, 7, 40});
    ASSERT_FALSE(other.empty());
    struct Case {
        std::string path;
        USHORT vendor, product, version, input, output;
    };
    const Case cases[] = {
        {sim::hid::find(0x9E61, 0x0005).path, 0x9E61, 0x0005, 0x0100, 65, 65},
        {other, 0x1234, 0x5678, 0x0200, 8, 41},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        File f(std::u16string(c.path.begin(), c.path.end()), 0);
        ASSERT_TRUE(f.valid());
        HIDD_ATTRIBUTES a{sizeof(HIDD_ATTRIBUTES), 0, 0, 0};
        ASSERT_TRUE(HidD_GetAttributes(f.get(), &a));
        EXPECT_EQ(a.VendorID, c.vendor);
        EXPECT_EQ(a.ProductID, c.product);
        EXPECT_EQ(a.VersionNumber, c.version);
        const std::optional<HIDP_CAPS> caps = CapsOf(f.get());
        ASSERT_TRUE(caps);
        EXPECT_EQ(caps->InputReportByteLength, c.input);
        EXPECT_EQ(caps->OutputReportByteLength, c.output);
    }
}

// Two HID devices are listed in the order they came, each with its own ids.
TEST_F(HidEnumerationTest, SecondHidDeviceIsListedInTheOrderItCame) {
    const std::string first = sim::hid::addDevice({0x1234, 0x5678, 0x0100, 32, 32});
    plug();
    const std::vector<std::u16string> paths = HidPaths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(Narrow(paths[0]), first);
    EXPECT_EQ(Narrow(paths[1]), sim::hid::find(0x9E61, 0x0005).path);
    const std::vector<sim::hid::Collection> started = sim::hid::collections();
    ASSERT_EQ(started.size(), 2u);
    EXPECT_TRUE(started[0].virtualDevice);
    EXPECT_FALSE(started[1].virtualDevice);
    EXPECT_EQ(started[1].instancePath, "USB\\VID_9E61&PID_0005&MI_00\\1&00");
}

// A collection goes with its device: unplugged, it is no longer listed, and a handle still open on it
// fails its requests until it is closed.
TEST_F(HidEnumerationTest, CollectionGoesWithItsDevice) {
    plug();
    const std::vector<std::u16string> paths = HidPaths();
    ASSERT_EQ(paths.size(), 1u);
    File open(paths[0], 0);
    ASSERT_TRUE(open.valid());
    unplug();
    EXPECT_TRUE(HidPaths().empty());
    HIDD_ATTRIBUTES a{sizeof(HIDD_ATTRIBUTES), 0, 0, 0};
    EXPECT_FALSE(HidD_GetAttributes(open.get(), &a));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    open.close();
    sim::pnp::waitIdle(); // the closed file lets Plug and Play remove the collection
    File again(paths[0], 0);
    EXPECT_FALSE(again.valid());
    EXPECT_EQ(again.error(), ERROR_FILE_NOT_FOUND);

    const std::string virtualPath = sim::hid::addDevice({0x1234, 0x5678, 0x0100, 32, 32});
    ASSERT_TRUE(sim::hid::removeDevice(virtualPath));
    EXPECT_TRUE(HidPaths().empty());
    EXPECT_FALSE(sim::hid::removeDevice("\\\\?\\nothing"));
}

// The function lives with the configuration usbdriver selects: removing the driver takes the HID
// collection away, starting it again brings the collection back under its old name.
TEST_F(HidEnumerationTest, FunctionComesAndGoesWithTheConfiguration) {
    plug();
    const std::vector<std::u16string> before = HidPaths();
    ASSERT_EQ(before.size(), 1u);
    const std::string usb = std::string(linkclient::kDeviceHardwareId) + "\\1";
    EXPECT_EQ(sim::pnp::remove(usb), STATUS_SUCCESS);
    sim::pnp::waitIdle();
    EXPECT_EQ(sim::usb::configurationValue(), 0);
    EXPECT_TRUE(HidPaths().empty());
    EXPECT_FALSE(sim::pnp::device("USB\\VID_9E61&PID_0005&MI_00\\1&00"));
    EXPECT_EQ(sim::pnp::start(usb), STATUS_SUCCESS);
    sim::pnp::waitIdle();
    EXPECT_EQ(HidPaths(), before);
    File f(before[0], 0);
    EXPECT_TRUE(CapsOf(f.get()).has_value());
}

// Preparsed data is the calling process's block until freed; a freed or foreign block is refused.
TEST_F(HidEnumerationTest, PreparsedDataIsCheckedBeforeItIsRead) {
    const std::string path = sim::hid::addDevice({0x1234, 0x5678, 0x0100, 32, 32});
    File f(std::u16string(path.begin(), path.end()), 0);
    PHIDP_PREPARSED_DATA data = nullptr;
    ASSERT_TRUE(HidD_GetPreparsedData(f.get(), &data));
    HIDP_CAPS caps{};
    PEPROCESS other = sim::process::create("other");
    {
        sim::process::ScopedCurrent in(other);
        EXPECT_EQ(HidP_GetCaps(data, &caps), HIDP_STATUS_INVALID_PREPARSED_DATA);
        EXPECT_FALSE(HidD_FreePreparsedData(data));
    }
    sim::process::exitProcess(other);
    EXPECT_EQ(HidP_GetCaps(data, &caps), HIDP_STATUS_SUCCESS);
    EXPECT_TRUE(HidD_FreePreparsedData(data));
    EXPECT_EQ(HidP_GetCaps(data, &caps), HIDP_STATUS_INVALID_PREPARSED_DATA);
    EXPECT_FALSE(HidD_FreePreparsedData(data));
    EXPECT_EQ(sim::program::live().preparsedData, 0u);
}

TEST_F(HidEnumerationTest, AttributesFaultFailsOnlyItsCollection) {
    const std::string first = sim::hid::addDevice({0x1234, 0x5678, 0x0100, 32, 32});
    plug();
    const std::string veska = sim::hid::find(0x9E61, 0x0005).path;
    sim::hid::Faults faults;
    faults.attributesFail = true;
    ASSERT_TRUE(sim::hid::setFaults(first, faults));
    EXPECT_FALSE(sim::hid::setFaults("\\\\?\\nothing", faults));
    File a(std::u16string(first.begin(), first.end()), 0);
    File b(std::u16string(veska.begin(), veska.end()), 0);
    HIDD_ATTRIBUTES attributes{sizeof(HIDD_ATTRIBUTES), 0, 0, 0};
    EXPECT_FALSE(HidD_GetAttributes(a.get(), &attributes));
    EXPECT_TRUE(HidD_GetAttributes(b.get(), &attributes));
    EXPECT_EQ(attributes.VendorID, 0x9E61);
}

} // namespace
} // namespace hidtest
